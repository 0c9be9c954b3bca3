#pragma once
// How a change of the link reads in a desktop notification.

#include <string>

#include "connection/link_rules.h"
#include "ui/notifier.h"

namespace dudivizo::connection {

struct LinkEvent {
  LinkChange change = LinkChange::Up;
  // What the status line tells of it, without its " | "; may be empty.
  std::string message;
  std::string province, city;  // of the node dialed
};

// What happened, and where when the node has a place, as the summary
// ("已连接：广东省 | 深圳"); the whole message as the body, or what
// happened when there is no message.
ui::Notice NoticeOf(const LinkEvent& event);

}  // namespace dudivizo::connection

/*
 * Turns a link event into a desktop notice: a fixed phrase for the change as the summary, followed
 * by the node's place when known, and the status message (or that phrase) as the body.
 */
#include "connection/link_notice.h"

namespace dudivizo::connection {
namespace {

std::string WhatHappened(LinkChange change) {
  switch (change) {
    case LinkChange::Up:
      return "已连接";
    case LinkChange::Dropped:
      return "连接已断开";
    case LinkChange::Failed:
      return "连接失败";
  }
  return {};
}

}  // namespace

ui::Notice NoticeOf(const LinkEvent& event) {
  ui::Notice notice;
  notice.summary = WhatHappened(event.change);
  if (!event.province.empty() || !event.city.empty())
    notice.summary += "：" + event.province + " | " + event.city;
  notice.body = event.message.empty() ? WhatHappened(event.change) : event.message;
  return notice;
}

}  // namespace dudivizo::connection

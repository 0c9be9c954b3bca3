/*
 * Client for the AT-SPI accessibility tree over D-Bus. The constructor asks the session bus's
 * org.a11y.Bus for the accessibility bus address and opens a second connection there, which every
 * later query uses. Queries start from the registry root's children, one per application, and walk
 * down through GetChildren, reading each object's Name property, with recursion capped at depth 8.
 * Windows lists the names per top-level window, while Press and Find take the first window holding
 * one name and search it for another; Press, Extents and Enabled then act on or read a single
 * object. A failed or empty reply gives an empty, false or absent result instead of an error.
 */
#include "support/a11y_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <algorithm>
#include <atomic>

namespace dudivizo::testing {
namespace {

// Qt hands out an existing connection of the same name whatever its address,
// so every bus of every test gets names of its own.
QString UniqueName(const char* kind) {
  // Atomic, so buses built on different threads still get distinct names.
  static std::atomic<int> count{0};
  return QString("dudivizo-test-%1-%2").arg(kind).arg(count.fetch_add(1));
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& sessionAddress)
    : sessionName_(UniqueName("session")), busName_(UniqueName("a11y")) {
  QDBusConnection session =
      QDBusConnection::connectToBus(QString::fromStdString(sessionAddress), sessionName_);
  QDBusMessage reply = session.call(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                                   "org.a11y.Bus", "GetAddress"));
  // On no reply or an empty one, bus_ stays null and connected() reports false.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  bus_ = std::make_unique<QDBusConnection>(
      QDBusConnection::connectToBus(reply.arguments().at(0).toString(), busName_));
  Children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root");  // starts it
}

// Drops the held connection object, then closes both named connections that Qt keeps under these
// names.
AccessibilityBus::~AccessibilityBus() {
  bus_.reset();
  QDBusConnection::disconnectFromBus(busName_);
  QDBusConnection::disconnectFromBus(sessionName_);
}

bool AccessibilityBus::connected() const { return bus_ && bus_->isConnected(); }

std::vector<AccessibilityBus::Ref> AccessibilityBus::TopLevelWindows(pid_t pid) const {
  std::vector<Ref> windows;
  if (!connected()) return windows;
  for (const auto& [service, app] :
       Children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
    // A pid of 0 means every application. With a nonzero pid, an application whose pid lookup
    // fails gets 0 and is skipped.
    if (pid != 0 && ProcessOf(service) != pid) continue;
    // The children of an application's root object are taken as its top-level windows.
    for (Ref& window : Children(service, app)) windows.push_back(std::move(window));
  }
  return windows;
}

// Asks the accessibility bus's own daemon which process owns the bus name `service`, and returns 0
// when it cannot tell.
pid_t AccessibilityBus::ProcessOf(const QString& service) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID");
  call << service;
  QDBusMessage reply = bus_->call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return static_cast<pid_t>(reply.arguments().at(0).toUInt());
}

std::vector<std::vector<std::string>> AccessibilityBus::Windows() const { return Windows(0); }

std::vector<std::vector<std::string>> AccessibilityBus::Windows(pid_t pid) const {
  std::vector<std::vector<std::string>> windows;
  for (const Ref& window : TopLevelWindows(pid)) {
    std::vector<std::string> names;
    Collect(window, names, 0);
    windows.push_back(std::move(names));
  }
  return windows;
}

bool AccessibilityBus::Press(const std::string& windowHolding, const std::string& name) const {
  return Press(0, windowHolding, name);
}

bool AccessibilityBus::Press(pid_t pid, const std::string& windowHolding,
                             const std::string& name) const {
  // Only the first window holding `windowHolding` is searched. If the target is not in it, the
  // result is false even when a later window has one.
  for (const Ref& window : TopLevelWindows(pid)) {
    if (!Find(window, windowHolding, 0)) continue;
    std::optional<Ref> target = Find(window, name, 0);
    return target && Press(*target);
  }
  return false;
}

std::optional<AccessibilityBus::Object> AccessibilityBus::Find(const std::string& windowHolding,
                                                               const std::string& name) const {
  for (const Ref& window : TopLevelWindows()) {
    // As in Press, only the first window holding `windowHolding` is searched for `name`.
    if (Find(window, windowHolding, 0)) return Find(window, name, 0);
  }
  return std::nullopt;
}

bool AccessibilityBus::Press(const Object& object) const {
  QDBusMessage call = QDBusMessage::createMethodCall(object.first, object.second,
                                                     "org.a11y.atspi.Action", "DoAction");
  // Action index 0 is the object's first action.
  call << 0;
  // Not waited for: the action may open a modal window whose loop runs
  // inside it, and the answer comes only when that window closes.
  return connected() && bus_->send(call);
}

std::optional<std::array<int, 4>> AccessibilityBus::Extents(const Object& object) const {
  if (!connected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(object.first, object.second,
                                                     "org.a11y.atspi.Component", "GetExtents");
  call << uint32_t{0};  // screen coordinates
  QDBusMessage reply = bus_->call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  std::array<int, 4> box{};
  const auto arg = reply.arguments().at(0).value<QDBusArgument>();
  arg.beginStructure();
  // The reply is a struct of x, y, width and height, read in that order.
  arg >> box[0] >> box[1] >> box[2] >> box[3];
  arg.endStructure();
  return box;
}

bool AccessibilityBus::Enabled(const Object& object) const {
  if (!connected()) return false;
  QDBusMessage reply = bus_->call(QDBusMessage::createMethodCall(
      object.first, object.second, "org.a11y.atspi.Accessible", "GetState"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Two 32-bit words of AT-SPI state bits; ENABLED is bit 8 of the first.
  constexpr uint32_t kEnabled = 1u << 8;
  QList<uint32_t> words;
  reply.arguments().at(0).value<QDBusArgument>() >> words;
  // An empty state list counts as not enabled.
  return !words.isEmpty() && (words.first() & kEnabled) != 0;
}

std::optional<AccessibilityBus::Ref> AccessibilityBus::Find(const Ref& ref, const std::string& name,
                                                            int depth) const {
  // The object itself is checked first, so a window whose own name matches is returned.
  if (Name(ref) == name) return ref;
  // Depth runs from 0 to 8, so up to nine levels below and including the start object are
  // searched.
  if (depth >= 8) return std::nullopt;  // a cycle in a broken tree must not hang the test
  for (const Ref& child : Children(ref.first, ref.second)) {
    if (auto found = Find(child, name, depth + 1)) return found;
  }
  return std::nullopt;
}

std::vector<AccessibilityBus::Ref> AccessibilityBus::Children(const QString& service,
                                                              const QString& path) const {
  std::vector<Ref> out;
  QDBusMessage reply = bus_->call(
      QDBusMessage::createMethodCall(service, path, "org.a11y.atspi.Accessible", "GetChildren"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const auto arg = reply.arguments().at(0).value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    QString name;
    QDBusObjectPath object;
    arg.beginStructure();
    // Each child is a struct of its bus name and object path.
    arg >> name >> object;
    arg.endStructure();
    out.emplace_back(name, object.path());
  }
  arg.endArray();
  return out;
}

std::string AccessibilityBus::Name(const Object& ref) const {
  if (!connected()) return {};
  QDBusMessage call = QDBusMessage::createMethodCall(ref.first, ref.second,
                                                     "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.a11y.atspi.Accessible") << QString("Name");
  QDBusMessage reply = bus_->call(call);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // The property comes wrapped in a variant, which is unwrapped before it is turned into text.
  return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
}

void AccessibilityBus::Collect(const Ref& ref, std::vector<std::string>& names, int depth) const {
  // Every name is pushed, empty ones included, so the list is in depth-first pre-order with the
  // window's own name first.
  names.push_back(Name(ref));
  if (depth < 8)  // a cycle in a broken tree must not hang the test
    for (const Ref& child : Children(ref.first, ref.second)) Collect(child, names, depth + 1);
}

// Exact, whole-string match only.
bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace dudivizo::testing

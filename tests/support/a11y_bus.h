#pragma once
// The desktop accessibility tree (AT-SPI over D-Bus) read the way assistive
// technology such as a screen reader reads it.

#include <sys/types.h>

#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QDBusConnection;

namespace dudivizo::testing {

// Needs a QCoreApplication for as long as it is used.
class AccessibilityBus {
 public:
  using Object = std::pair<QString, QString>;  // bus name, object path

  // Asks the session bus at `sessionAddress` for the accessibility bus and
  // connects to it, starting its registry.
  explicit AccessibilityBus(const std::string& sessionAddress);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // Whether the accessibility bus was found and is connected.
  bool connected() const;

  // One entry per top-level window of every application on the bus: the
  // window's name, then the names of the accessible objects below it.
  std::vector<std::vector<std::string>> Windows() const;
  // The same for the windows of the process `pid` alone, when several
  // programs share the bus.
  std::vector<std::vector<std::string>> Windows(pid_t pid) const;

  // Runs the first action (a button's press) of the object named `name` in
  // the first window that holds `windowHolding`, as a screen reader's user
  // does; whether such an object was found and the request sent (its
  // answer is not waited for).
  bool Press(const std::string& windowHolding, const std::string& name) const;
  // The same in the windows of the process `pid` alone.
  bool Press(pid_t pid, const std::string& windowHolding, const std::string& name) const;

  // The object named `name` in the first window that holds `windowHolding`.
  // It stays the same object when its name (a button's caption) changes.
  std::optional<Object> Find(const std::string& windowHolding, const std::string& name) const;
  // Its name now; empty when it is gone.
  std::string Name(const Object& object) const;
  // Whether it is enabled now (a disabled button ignores a press).
  bool Enabled(const Object& object) const;
  // Runs its first action, as Press above does.
  bool Press(const Object& object) const;
  // Where it is on the screen: x, y, width and height; nothing when unknown.
  std::optional<std::array<int, 4>> Extents(const Object& object) const;

 private:
  using Ref = Object;

  // Of every application, or of the process `pid` alone when it is not 0.
  std::vector<Ref> TopLevelWindows(pid_t pid = 0) const;
  pid_t ProcessOf(const QString& service) const;
  // The first object below `ref` (itself included) named `name`.
  std::optional<Ref> Find(const Ref& ref, const std::string& name, int depth) const;

  std::vector<Ref> Children(const QString& service, const QString& path) const;
  void Collect(const Ref& ref, std::vector<std::string>& names, int depth) const;

  QString sessionName_;
  QString busName_;
  std::unique_ptr<QDBusConnection> bus_;
};

// Whether `names` (one window of Windows()) holds `name` exactly.
bool Holds(const std::vector<std::string>& names, const std::string& name);

}  // namespace dudivizo::testing

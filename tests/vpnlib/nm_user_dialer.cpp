// A dialing process of an ordinary user's: loads the vpn.so named by its
// argument and drives its three exports as the program does, on commands
// read from standard input, one a line:
//   dial SERVER PROTOCOL USER PASSWORD    (answers "dial N")
//   hangup                                (answers "hangup N")
//   ip                                    (answers "ip ADDRESS")
//   unload                                (answers "unloaded")
// The library's reports come as "status CODE MESSAGE" lines, from its own
// thread, as they happen. The test starts it with the user's rights.

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using DialFunction = int (*)(const char*, const char*, const char*, const char*, const char*,
                             const char*, int, int, int, int, const char*, const char*,
                             int (*)(const char*, int));
using HangUpFunction = int (*)();
using AddressFunction = const char* (*)();

std::mutex g_output;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_output);
  std::cout << line << std::endl;
}

int OnStatus(const char* message, int code) {
  Say("status " + std::to_string(code) + " " + (message != nullptr ? message : "(null)"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    Say(std::string("error ") + ::dlerror());
    return 1;
  }
  auto dial = reinterpret_cast<DialFunction>(::dlsym(library, "VPN_连接"));
  auto hangUp = reinterpret_cast<HangUpFunction>(::dlsym(library, "VPN_断开"));
  auto address = reinterpret_cast<AddressFunction>(::dlsym(library, "VPN_IP"));
  if (dial == nullptr || hangUp == nullptr || address == nullptr) return 1;
  Say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "dial") {
      std::string server, user, password;
      int protocol = 0;
      words >> server >> protocol >> user >> password;
      const int answer = dial("VPN", server.c_str(), user.c_str(), password.c_str(), "", "", 1,
                              protocol, 1, 0, "", nullptr, &OnStatus);
      Say("dial " + std::to_string(answer));
    } else if (command == "hangup") {
      Say("hangup " + std::to_string(hangUp()));
    } else if (command == "ip") {
      const char* text = address();
      Say(std::string("ip ") + (text != nullptr ? text : "(null)"));
    } else if (command == "unload" && library != nullptr) {
      ::dlclose(library);
      library = nullptr;
      Say("unloaded");
    }
  }
  return 0;
}

#pragma once
// Sign-in: one GET of the sign-in endpoint on a worker; on success the
// session is kept and the main window opened, on failure the reason is
// shown under the login button.

#include <cstddef>
#include <functional>
#include <string>

#include "account/credentials.h"
#include "ui/login_window.h"
#include "ui/workers.h"

namespace dudivizo::account {

inline constexpr char kLoginWorker[] = "login";

// Largest sign-in answer that is read; a larger one fails as no answer
// does, instead of being held in memory whole.
inline constexpr size_t kMaxSignInBytes = 1u << 20;
// The longest a sign-in may take, however steadily a slow server answers:
// two of its 15-second time-outs.
inline constexpr int kSignInTotalMs = 30'000;

// Written only by a successful sign-in; kept until the next one.
struct Session {
  std::string userName;
  std::string password;
  std::string accountData;  // compact JSON of the answer's data member
};

struct LoginContext {
  std::string serviceHost;
  Session* session = nullptr;  // written on the user-interface thread
  // Opens the main window; runs on the user-interface thread while the
  // worker waits for it.
  std::function<void()> openMainWindow;
};

// Starts the login worker for the inputs as they are now and returns at
// once; false (and nothing started) while another login still runs or no
// worker can start.
bool StartLogin(ui::Workers& workers, ui::LoginWindow& window, const LoginInputs& inputs,
                const LoginContext& context);

}  // namespace dudivizo::account

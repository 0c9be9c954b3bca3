#pragma once
// The crash handler layer: one pass-through fault handler under all code
// of the process, and every thread the process creates started through a
// wrapper that runs it under that handler. Thread creation is reached by
// hooking the C library's pthread_create.
//
// A fault takes exactly the course it would take without the layer: the
// handler gives each fault signal to the handler that was installed before
// it, or to the system's own action, with the same information. It shows
// nothing and writes nothing.

#include <pthread.h>
#include <signal.h>

#include "support/function_hook.h"

namespace dudivizo::support {

// The C libraries asked for pthread_create, in this order.
inline constexpr const char* kThreadLibraries[] = {"libc.so.6", "libpthread.so.0"};

// What ThreadCreationHook hands the wrapper: the real start routine and its
// argument. Allocated with malloc, released by the wrapper.
struct ThreadStartBlock {
  void* (*routine)(void*);
  void* parameter;
};

// Diverts pthread_create through `hook` to ThreadCreationHook and puts
// CrashHandler under the calling (main) thread and the fault signals. Once
// per process, before any other thread exists; `hook` must live until the
// process ends. When no hook can be installed, threads run unwrapped.
void InstallCrashReporter(FunctionHook& hook);

// pthread_create's replacement: the new thread starts in ThreadStartWrapper
// with a start block; the original code creates it and its result comes
// back unchanged. Without memory for a block the thread starts unwrapped.
int ThreadCreationHook(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                       void* parameter);

// Runs the block's routine under CrashHandler, releases the block and
// returns the routine's result unchanged. A thread that ends inside the
// routine (pthread_exit, cancellation) releases the block and leaves the
// handler's frame chain as it found it too.
void* ThreadStartWrapper(void* block);

// The fault signals' handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE): passes each
// on unchanged to what was in place before the layer.
void CrashHandler(int signal, siginfo_t* info, void* context);

// Whether the calling thread runs under CrashHandler: the main thread once
// the layer is installed, every thread inside ThreadStartWrapper.
bool UnderCrashHandler();

}  // namespace dudivizo::support

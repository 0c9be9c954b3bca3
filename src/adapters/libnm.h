#pragma once
// libnm for C++: its nm-errors.h, unlike its other headers, declares its
// error quarks without C linkage, so a C++ caller would look for mangled
// names that libnm does not have.

#include <glib.h>

extern "C" {
#include <nm-errors.h>
}

#include <NetworkManager.h>

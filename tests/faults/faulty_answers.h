#pragma once
// The demo service's faulty answers, one row per fault, with the texts the
// program shows for each of its three requests: the sign-in, the node
// list download and the address lookup once a link is up.

#include <cstddef>

#include "demo_service.h"

namespace dudivizo::faults {

inline constexpr size_t kHugeBody = 200u << 20;
inline constexpr char kLookingUp[] = "当前IP：查询中...";

struct Fault {
  const char* name;
  demo::Behaviour signIn;
  const char* signInText;  // in the sign-in window; nullptr: the main window opens
  demo::Behaviour nodeList;
  const char* downloadText;  // the download's last text in 标签_状态1
  demo::Behaviour ipInfo;
  const char* addressText;   // nullptr: the address of the node; else this text
  const char* locationText;  // with addressText
  bool waitsOutTimeout;      // the texts come only after the 15-second time-out
};

inline constexpr Fault kFaults[] = {
    {"slow answer",
     {.delayMs = 3000},
     nullptr,
     {.delayMs = 3000},
     " | 更新节点 已完成",
     {.delayMs = 1000},
     nullptr,
     nullptr,
     false},
    {"no answer",
     {.hang = true},
     "数据错误",
     {.hang = true},
     " | 下载节点数据错误:1",
     {.hang = true},
     kLookingUp,
     "归属地：查询中...",
     true},
    // The sign-in looks only at the body, which is the usual one.
    {"status 500",
     {.status = 500},
     nullptr,
     {.status = 500},
     " | 下载节点数据错误:1",
     {.status = 500},
     kLookingUp,
     "归属地：查询中...",
     false},
    {"empty body",
     {.empty = true},
     "数据错误",
     {.empty = true},
     " | 下载节点数据错误:2",
     {.empty = true},
     "当前IP：",
     "归属地：",
     false},
    {"garbage",
     {.malformed = true},
     "数据错误",
     {.malformed = true},
     " | 下载节点数据错误:2",
     {.malformed = true},
     "当前IP：",
     "归属地：",
     false},
    // The usual answer padded with 200 MB of blanks: still JSON, but far
    // more than any answer the program reads.
    {"200 MB body",
     {.bodyBytes = kHugeBody},
     "数据错误",
     {.bodyBytes = kHugeBody},
     " | 下载节点数据错误:1",
     {.bodyBytes = kHugeBody},
     kLookingUp,
     "归属地：查询中...",
     false},
    {"reset mid-body",
     {.resetMidBody = true},
     "数据错误",
     {.resetMidBody = true},
     " | 下载节点数据错误:1",
     {.resetMidBody = true},
     kLookingUp,
     "归属地：查询中...",
     false},
};

}  // namespace dudivizo::faults

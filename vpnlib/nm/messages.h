#pragma once
// Every text the NetworkManager dialing library reports through the status
// callback, with the code it comes with. The client shows them as they are,
// so each failure names its cause in words a user can act on.

namespace dudivizo::vpnnm {

// Code 1 while NetworkManager works through the attempt.
inline constexpr const char kPreparing[] = "正在准备连接..";
inline constexpr const char kAuthenticating[] = "正在验证用户名和密码..";
inline constexpr const char kGettingAddress[] = "正在获取地址..";

// Code 0 once the tunnel has its address.
inline constexpr const char kConnected[] = "已连接";

// Code 2 when a link that was up goes down without a hang-up.
inline constexpr const char kDropped[] = "连接已断开";

// Code 5 then code 3 around a hang-up.
inline constexpr const char kHangingUp[] = "正在断开..";
inline constexpr const char kHungUp[] = "已断开";

// Code 4: an attempt that ended without a link.
inline constexpr const char kLoginFailed[] = "连接失败：用户名或密码错误";
inline constexpr const char kTimedOut[] = "连接失败：连接超时，服务器没有响应";
inline constexpr const char kServerNotFound[] = "连接失败：找不到服务器，请检查服务器地址";
inline constexpr const char kServerUnreachable[] = "连接失败：无法连接到服务器";
inline constexpr const char kNoSecrets[] = "连接失败：缺少密码";
inline constexpr const char kBadAddress[] = "连接失败：服务器分配的地址无效";
inline constexpr const char kNetworkDown[] = "连接失败：本机网络连接已断开";
inline constexpr const char kNoNetwork[] = "连接失败：没有可用的网络连接";
inline constexpr const char kCancelled[] = "连接失败：连接被取消";
inline constexpr const char kPermissionDenied[] = "连接失败：NetworkManager 拒绝了操作（没有权限）";
inline constexpr const char kProfileRejected[] = "连接失败：NetworkManager 拒绝了连接配置";
inline constexpr const char kActivationRejected[] = "连接失败：NetworkManager 拒绝了连接请求";
inline constexpr const char kPptpMissing[] =
    "连接失败：未安装 PPTP 插件，请安装 network-manager-pptp";
inline constexpr const char kL2tpMissing[] =
    "连接失败：未安装 L2TP 插件，请安装 network-manager-l2tp";
inline constexpr const char kSstpMissing[] =
    "连接失败：未安装 SSTP 插件，请安装 network-manager-sstp";
inline constexpr const char kNoPpp[] = "连接失败：系统内核不支持 PPP（没有 /dev/ppp）";
inline constexpr const char kBusUnreachable[] = "连接失败：无法连接系统总线，NetworkManager 不可用";
inline constexpr const char kNmNotRunning[] = "连接失败：NetworkManager 没有运行";
inline constexpr const char kUnknownProtocol[] = "连接失败：不支持的协议";
inline constexpr const char kBadText[] = "连接失败：服务器、用户名或密码含有无效字符";
inline constexpr const char kFailed[] = "连接失败";

}  // namespace dudivizo::vpnnm

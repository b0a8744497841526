// What the link says to the operator, in code page 936. Several texts speak
// of USB over COM as well, and a message-area text and its box text differ
// now and then ("USB线" against "USB连接线"): both as the machines' operators
// know them.
#pragma once

namespace mub {

// Connecting.
constexpr const char* kMsgUsbNoDevice =
    "未检测到USB设备，请插上USB线或拔出USB线重新插入，然后打开机器电源。";
constexpr const char* kMsgUsbDeviceInUse =
    "当前USB设备号被占用，请拔出其他相同设备或关闭其他机器电源。";
constexpr const char* kMsgUsbOtherError =
    "USB设备其他错误，请关闭机器电源，拔出USB线重新插入，然后打开机器电源。";
constexpr const char* kMsgDeviceFound = "检测到USB设备，正在联机...\r\n";
constexpr const char* kMsgProbeSendFailed =
    "设备被拔出或其他错误！！！请重新插拔USB连接线，然后打开机器电源。";
constexpr const char* kMsgPortError =
    "未检测到USB设备或USB设备号被占用，请重新插入USB线，然后打开机器电源！！！";
constexpr const char* kMsgConnecting = "联机中...";
constexpr const char* kMsgScanTimedOut =
    "通讯连接超时！！！\r\n未检测到USB设备或USB设备号被占用，关闭其他程序，重新插入USB线，然后打开机器电源。";
constexpr const char* kMsgSendFailed =
    "设备被拔出或其他错误！！！请重新插拔USB线，然后打开机器电源。";
constexpr const char* kMsgReadingInfo = "开始读取机器信息...\r\n";
constexpr const char* kMsgEchoFailed =
    "联机失败！！！通讯超时！请选择其他波特率,或者检查串口设置是否正确。";
constexpr const char* kMsgQueryFailed = "机器信息读取失败！请选择其他波特率,或者请重新插拔USB线。";
constexpr const char* kBoxQueryFailed =
    "机器信息读取失败！请选择其他波特率,或者请重新插拔USB连接线。";
constexpr const char* kMsgInfoRead = "机器信息读取成功！\r\n";
// The bridge library beside the program that cannot be used; the system's
// reason follows.
constexpr const char* kMsgBridgeUnusable = "无法使用USB通讯库BridgeMini.dll：";

// The package against the machine.
constexpr const char* kMsgHardwareMismatch = "硬件版本不匹配！请选择正确的文件。";
constexpr const char* kMsgModelMismatch = "型号不匹配！请选择正确的文件。";
constexpr const char* kAskSameVersion =
    "软件版本相同,是否继续更新！“是”继续，“否”不更新。";
constexpr const char* kMsgSameVersionDeclined = "软件版本相同！您取消了本次更新。";
constexpr const char* kAskOlderVersion = "升级文件是旧版本，是否继续更新！“是”继续，“否”不更新";
constexpr const char* kMsgOlderVersionDeclined = "升级文件是旧版本！您取消了本次更新。";

// Transferring.
constexpr const char* kMsgUpdateStarting = "开始更新...\r\n";
constexpr const char* kMsgUpdating = "更新中！请稍等...\r\n";
constexpr const char* kMsgDeviceLost =
    "设备被拔出或其他错误！！！请重新插拔USB线，然后打开机器电源。\r\n点击升级或连续按钮按钮重新升级";
constexpr const char* kBoxDeviceLost =
    "设备被拔出或其他错误！！！请重新插拔USB连接线，然后打开机器电源。\r\n点击升级或连续按钮按钮重新升级";
constexpr const char* kMsgTooLarge = "升级失败！！！文件长度超过芯片容量。";
constexpr const char* kMsgChecksumError = "升级失败！！！校验错误。";
constexpr const char* kBoxTooLargeOrChecksum = "升级失败！！！校验错误或文件长度超过芯片容量。";
constexpr const char* kMsgResending = "通讯超时！重发数据！\r\n";
constexpr const char* kMsgTransferTimedOut = "升级失败！！！通讯超时。";
constexpr const char* kMsgUpgradeDone = "升级完成！\r\n耗时:";
constexpr const char* kMsgSeconds = "秒\r\n";
// After the completion lines, when a frame went again after a wait that
// heard no answer: the machine may have kept it twice.
constexpr const char* kMsgBlockAnswerLost =
    "注意：有数据块的应答丢失，机器可能重复写入了数据块，请再升级一次。\r\n";
// The main window's caption, the title of every box of a run.
constexpr const char* kMainCaption = "Velquor点钞机升级工具v1.0";
// The title of a window for the production line ends so.
constexpr const char* kProductionTitleEnd = "生产专用";
// A machine of this model takes any package.
constexpr const char* kAnyPackageModel = "DiDare";

// Run control.
constexpr const char* kCaptionUpgrade = "升级(F8)";
constexpr const char* kCaptionDetect = "型号检测";
constexpr const char* kCaptionStop = "停止";
constexpr const char* kMsgUpgradeStopped = "升级被停止！";
constexpr const char* kMsgDetectStopped = "型号检测被停止！";

}  // namespace mub

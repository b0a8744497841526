// Every operator text of the package loader, in one place. Code page 936
// bytes once compiled.
#pragma once

namespace mub {

inline constexpr const char* kMsgCheckingFile = "正在检查文件的合法性...";
inline constexpr const char* kMsgReadFailed = "读取文件失败。.";
inline constexpr const char* kMsgKeyMissing = "公司名称错误！";
inline constexpr const char* kMsgFileCorrupt = "非法文件或文件损坏！！！\r\n请选择正确的文件。";
inline constexpr const char* kMsgFormatError = "文件格式错误！！！\r\n请选择正确的文件。";
inline constexpr const char* kMsgReadOk = "文件读取成功。.";

}  // namespace mub

#include "package/firmware_package.h"

#include <utility>

#include "base/resource_ids.h"
#include "package/package_texts.h"

namespace mub {
namespace {

constexpr int32_t READ_WAIT_US = 1000;
constexpr unsigned BEEP_HZ = 1000;
constexpr unsigned BEEP_MS = 500;

class LoadingFlag {
public:
    explicit LoadingFlag(std::atomic<bool>& flag) : flag_(flag) {
        bool idle = false;
        owned_ = flag_.compare_exchange_strong(idle, true);
    }
    ~LoadingFlag() {
        if (owned_) flag_ = false;
    }
    bool owned() const { return owned_; }

private:
    std::atomic<bool>& flag_;
    bool owned_ = false;
};

void ShowText(Shell& shell, int control, const std::string& text) {
    shell.setText(control, text);
    shell.caretToEnd(control);
}

}  // namespace

bool LoadFirmwarePackage(Shell& shell, const std::string& packageKey, FirmwarePackage& package,
                         const std::atomic<bool>& operationActive) {
    if (operationActive) return false;
    LoadingFlag loading(package.loading);
    if (!loading.owned()) return false;

    // The dialog; a cancel changes nothing.
    std::string path;
    if (!shell.chooseFile(&path)) return false;
    // The dialog pumped messages: F8 may have started an upgrade of the
    // package still loaded.
    if (operationActive) return false;

    // No package from here on.
    package.loaded = false;
    shell.enable(IDC_UPGRADE, false);
    shell.enable(IDC_DETECT, false);
    shell.setText(IDC_MESSAGE_LOG, kMsgCheckingFile);
    // The identities of the old package and of the last machine go too.
    for (int control : {IDC_PACKAGE_MODEL, IDC_PACKAGE_HARDWARE, IDC_PACKAGE_SOFTWARE,
                        IDC_MACHINE_MODEL, IDC_MACHINE_HARDWARE, IDC_MACHINE_SOFTWARE,
                        IDC_PACKAGE_PATH})
        shell.setText(control, std::string());
    // A file that cannot be read is no package, and says so at the digest
    // check.
    std::string bytes;
    shell.readFile(path, [&] { shell.delay(READ_WAIT_US); }, &bytes);
    // Key, unpacking, parsing, decoding.
    PackageCheck check = CheckPackage(std::move(bytes), packageKey);
    if (check.failure) {
        shell.setText(IDC_MESSAGE_LOG, kMsgReadFailed);
        shell.messageBox(check.failure, shell.caption(), MB_STYLE_ERROR);
        return false;
    }
    PackageContents& c = check.contents;

    // The edits, each showing the end of its text.
    ShowText(shell, IDC_PACKAGE_PATH, path);
    ShowText(shell, IDC_PACKAGE_MODEL, c.model);
    ShowText(shell, IDC_PACKAGE_HARDWARE, c.hardwareVersion);
    ShowText(shell, IDC_PACKAGE_SOFTWARE, c.softwareVersion);
    package.image = std::move(c.image);
    package.model = std::move(c.model);
    package.hardwareVersion = std::move(c.hardwareVersion);
    package.softwareVersion = std::move(c.softwareVersion);
    package.filePath = path;
    package.loaded = true;
    // Both run commands are open now, the upgrade first.
    shell.enable(IDC_UPGRADE, true);
    shell.enable(IDC_DETECT, true);
    shell.focus(IDC_UPGRADE);
    shell.setText(IDC_MESSAGE_LOG, kMsgReadOk);
    shell.beep(BEEP_HZ, BEEP_MS);
    return true;
}

}  // namespace mub

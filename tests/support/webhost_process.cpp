/*
 * Gives tarvex-webhost a HOME of its own in which `.tarvex` is a link to the caller's data folder.
 * The member order matters: home_ must exist before link_ is made in it, and the link must be
 * there before process_ is set up with that HOME.
 */
#include "support/webhost_process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_account.h"

namespace tarvex::test {

namespace fs = std::filesystem;

WebhostProcess::WebhostProcess(const fs::path& data, const std::string& key, const std::string& cloud_url)
    : home_(fs::temp_directory_path(), "webhost-home"),
      link_(make_link(data, home_.path())),
      process_({"/usr/bin/env", "HOME=" + home_.path().string(),
                "WEBHOST_CONFIG=" + key + "@http://127.0.0.1:{port}", "TARVEX_HOST=" + cloud_url,
                std::string(TARVEX_BIN_DIR) + "/tarvex-webhost", "--host", "127.0.0.1", "--port", "{port}"}) {
}

// The result is always true and failures throw; returning a value lets the call run as the
// initialiser of link_.
bool WebhostProcess::make_link(const fs::path& data, const fs::path& home) {
    // The login's own folder, as the desktop's installation leaves it.
    fs::create_directories(data);
    const uid_t uid = ::getpwnam(TestAccount::get().user().c_str())->pw_uid;
    // The -1 leaves the folder's group unchanged.
    if (::chown(data.c_str(), uid, -1) != 0 || ::chmod(data.c_str(), 0700) != 0)
        throw std::runtime_error("cannot hand the data folder to the login");
    fs::create_directory_symlink(data, home / ".tarvex");
    return true;
}

}  // namespace tarvex::test

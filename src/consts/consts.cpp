/*
 * Holds the process-wide settings and works out the folders and addresses built from them. The
 * globals start with build-time values, which initVariants() replaces according to debug mode and
 * the environment before it opens the log file. IS_WEB_HOST is not touched there.
 */
#include "consts/consts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "tools/log.h"

namespace tarvex {

bool IS_DEBUG = false;
std::string HOME_ENTRY = std::string("http://127.0.0.1:19790/index.html?v=") + TARVEX_VERSION_TEXT;
std::string TARVEX_HOST = TARVEX_BUILD_HOST;
bool IS_WEB_HOST = false;

const std::vector<std::string> DEFAULT_EXCLUDE = {
    ".DS_Store ._* .Spotlight-V100 .Trashes Thumbs.db Desktop.ini",
    "_MTN .bzr .hg .fslckout _FOSSIL_ .fos CVS _darcs .git .svn .osc .gitattributes .gitmodules",
    "*.pyc *.pyo *.class *.a *.obj *.o *.so *.la *.lib *.dylib *.ocx *.dll *.exe *.jar *.zip *.tar *.tar.gz "
    "*.tgz *.rpm *.dmg *.pkg *.deb",
    "*.jpg *.jpeg *.gif *.png *.bmp *.tiff *.tif *.webp *.wav *.mp3 *.ogg *.flac *.avi *.mpg *.mp4 *.mkv "
    "*.xcf "
    "*.xpm",
    "node_modules",
};

std::string make_home_entry(const std::string& version, std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // Local time, with month and day run together: month 3, day 5 at 14:07:09 ends in
    // ".0305.140709". A four-digit year makes 16 characters, well within the buffer.
    std::strftime(stamp, sizeof stamp, "%Y.%m%d.%H%M%S", &local);
    return "http://127.0.0.1:19790/index.html?v=" + version + "&r=" + stamp;
}

void initVariants(bool is_debug, const std::string& version, std::chrono::system_clock::time_point now) {
    IS_DEBUG = is_debug;
    if (is_debug) {
        HOME_ENTRY = "http://localhost:3000";
        TARVEX_HOST = "http://localhost:8080";
    } else {
        HOME_ENTRY = make_home_entry(version, now);
        const char* env_host = std::getenv("TARVEX_HOST");
        TARVEX_HOST = (env_host && *env_host) ? env_host : TARVEX_BUILD_HOST;
        while (!TARVEX_HOST.empty() && TARVEX_HOST.back() == '/')
            TARVEX_HOST.pop_back();
    }
    init_log_file(home_dir() + "/tarvex.log", is_debug);
}

bool is_desktop_user_agent(std::string_view user_agent) {
    // A case-sensitive match anywhere in the text; IS_WEB_HOST overrules it.
    return !IS_WEB_HOST && user_agent.find("TarvexDesktop") != std::string_view::npos;
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    // Read anew at each call, so a later change of HOME moves data_dir() as well.
    if (home && *home)
        return home;
    // Without HOME fall back to the password database, as a shell would.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string data_dir() {
    return home_dir() + "/.tarvex";
}

}  // namespace tarvex

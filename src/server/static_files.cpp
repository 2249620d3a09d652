/*
 * Turns a requested name into a file reply below the front-end's root. serve_static() normalises
 * the name, then tries a single link-free lookup from the root's descriptor; if that cannot
 * decide, it resolves real paths and compares them with the root. Both ways leave an open
 * descriptor and its stat data, from which the headers, the 304 answer and the byte range are
 * derived. The descriptor finally moves into the reply.
 */
#include "server/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "tools/log.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Keys are lower case and include the dot; content_type_of() lowers the extension before it looks
// here.
const std::map<std::string, std::string>& content_types() {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=UTF-8"},
        {".htm", "text/html; charset=UTF-8"},
        {".js", "text/javascript; charset=UTF-8"},
        {".mjs", "text/javascript; charset=UTF-8"},
        {".css", "text/css; charset=UTF-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=UTF-8"},
        {".xml", "text/xml; charset=UTF-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
    };
    return types;
}

std::string content_type_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension, while
    // "/v1.2/App.JS" gives ".js".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    std::string ext = name.substr(dot);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = content_types().find(ext);
    return it == content_types().end() ? "application/octet-stream" : it->second;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm tm{};
    // Parsing stops after the seconds, so the zone text is not checked and the time is taken as
    // UTC. An empty header fails here and gives nullopt.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end)
        return std::nullopt;
    return timegm(&tm);
}

// The path's segments with "." and "" dropped and ".." applied; nullopt when
// ".." would climb above the root.
std::optional<std::string> normalise(const std::string& path) {
    // Works on the text alone, without touching the disk: "/a/./b/../c" becomes "/a/c", "/../x"
    // gives nullopt, and "/" gives an empty string, which stands for the root itself.
    std::vector<std::string_view> parts;
    for (std::string_view part : split_text(path, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts)
        (out += '/') += part;
    return out;
}

// Both ends are inclusive, and they are set only when parse_range() returns ok.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

enum class RangeKind { none, ok, unsatisfiable };

// The first range of a "bytes=" header; none for a header we do not
// understand (the whole file is then served).
RangeKind parse_range(const std::string& header, std::uint64_t size, Range& range) {
    if (header.rfind("bytes=", 0) != 0)
        return RangeKind::none;
    std::string spec = header.substr(6);
    // Keeps the first of several ranges: "0-9, 20-29" becomes "0-9".
    spec = spec.substr(0, spec.find(','));
    while (!spec.empty() && spec.front() == ' ')
        spec.erase(0, 1);
    while (!spec.empty() && spec.back() == ' ')
        spec.pop_back();
    std::size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return RangeKind::none;
    auto number = [](const std::string& text, std::uint64_t& out) {
        // At most 19 digits, the largest count that always fits in 64 bits, so std::stoull cannot
        // throw.
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoull(text);
        return true;
    };
    std::string a = spec.substr(0, dash);
    std::string b = spec.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    // The suffix form asks for the last y bytes: "-500" of 2000 bytes gives 1500 to 1999, and a y
    // at or above the size gives the whole file.
    if (a.empty()) {
        if (!number(b, y))
            return RangeKind::none;
        // Also keeps size - 1 below from wrapping around on an empty file.
        if (y == 0 || size == 0)
            return RangeKind::unsatisfiable;
        range.first = y >= size ? 0 : size - y;
        range.last = size - 1;
        return RangeKind::ok;
    }
    if (!number(a, x))
        return RangeKind::none;
    // A reversed range such as "5-2" is ignored, not refused, so the whole file is served.
    if (!b.empty() && (!number(b, y) || y < x))
        return RangeKind::none;
    // Catches an empty file too, since x >= 0 holds for every start; size - 1 below therefore
    // cannot wrap.
    if (x >= size)
        return RangeKind::unsatisfiable;
    range.first = x;
    // An open or too large end is cut to the last byte: of 1000 bytes, "200-" and "200-5000" both
    // give 200 to 999.
    range.last = b.empty() || y >= size ? size - 1 : y;
    return RangeKind::ok;
}

HttpReply forbidden() {
    return HttpReply::text(403, "Access denied.");
}

// Returns an empty string on failure, which the callers must treat as no path.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The order is the priority, shared by static_root() and open_static_root(). For "/opt/x/bin" it
// is "/opt/x/bin/gui", "/opt/x/Resources/gui", "/opt/x/gui", "/opt/x/bin/public".
std::array<fs::path, 4> root_candidates(const std::string& resource_dir) {
    const fs::path base(resource_dir);
    const fs::path parent = base.parent_path();
    return {base / "gui", parent / "Resources" / "gui", parent / "gui", base / "public"};
}

// static_root() with the root's folder opened on the way (one system call a
// candidate rather than two).
UniqueFd open_static_root(const std::string& resource_dir, std::string& root) {
    for (const fs::path& candidate : root_candidates(resource_dir)) {
        // O_PATH gives a handle that serves only as the starting point of a lookup; O_DIRECTORY
        // makes a plain file of that name fail, so the next candidate is tried.
        UniqueFd dir(::open(candidate.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            root = candidate.string();
            return dir;
        }
    }
    // This open may fail as well; the empty descriptor then makes open_without_links() answer
    // undecided.
    root = resource_dir;
    return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The file at `relative` (normalised, with its leading "/") below `root`,
// opened in one lookup that refuses every symbolic link on the way: when it
// succeeds, the file's real path is the root's real path plus `relative`, so
// the checks of the long way (two realpath walks and a stat, a dozen system
// calls a request) hold already. Undecided where this lookup cannot tell
// (a link on the way, no openat2 in the kernel, a permission error): the
// long way answers then.
enum class QuickOpen { opened, not_found, undecided };

QuickOpen open_without_links(const UniqueFd& dir, const std::string& relative, UniqueFd& fd,
                             struct stat& st) {
    if (!dir)
        return QuickOpen::undecided;
    open_how how{};
    // O_NONBLOCK: a FIFO below the root must not hold the request (it is
    // refused below as no regular file).
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // RESOLVE_BENEATH rejects absolute paths, so the leading slash is skipped: "/js/app.js" is
    // looked up as "js/app.js". An empty name becomes ".", the root folder, which the file type
    // check below turns into not_found.
    const char* name = relative.empty() ? "." : relative.c_str() + 1;
    const long opened = ::syscall(SYS_openat2, dir.get(), name, &how, sizeof how);
    if (opened < 0) {
        return errno == ENOENT || errno == ENOTDIR ? QuickOpen::not_found : QuickOpen::undecided;
    }
    fd = UniqueFd(static_cast<int>(opened));
    // A folder can be opened read-only without an error, so the type has to be checked on the
    // descriptor.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return QuickOpen::not_found;
    return QuickOpen::opened;
}

}  // namespace

std::string resource_folder(const ServerOptions& options) {
    if (!options.resource_dir.empty())
        return options.resource_dir;
    // The program's own file stays where it was started from.
    static const std::string folder = [] {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : exe.parent_path().string();
    }();
    // The lookup above runs once and its failure is kept too; the current folder is then asked for
    // anew on each call.
    if (folder.empty()) {
        std::error_code ec;
        return fs::current_path(ec).string();
    }
    return folder;
}

std::string static_root(const std::string& resource_dir) {
    std::error_code ec;
    for (const fs::path& candidate : root_candidates(resource_dir)) {
        if (fs::is_directory(candidate, ec))
            return candidate.string();
    }
    return resource_dir;
}

HttpReply serve_static(const HttpRequest& request, const std::string& filename,
                       const ServerOptions& options) {
    std::string root;
    const UniqueFd root_dir = open_static_root(resource_folder(options), root);
    // The level is tested first so that the text is built only when it will be logged.
    if (auto logger = log_file(); logger && logger->should_log(spdlog::level::info))
        SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "File requested: " + root + "/" + filename);

    // The system calls take C strings and would stop at the NUL, opening a different name from the
    // one whose extension is used.
    if (filename.find('\0') != std::string::npos)
        return HttpReply::text(404, "Not found");
    std::optional<std::string> relative = normalise(filename);
    if (!relative)
        return forbidden();
    UniqueFd fd;
    struct stat st {};
    std::string real_file;
    const QuickOpen quick = open_without_links(root_dir, *relative, fd, st);
    if (quick == QuickOpen::not_found)
        return HttpReply::text(404, "Not found");
    if (quick == QuickOpen::opened) {
        real_file = root + *relative;  // for its extension only
    } else {
        // stat() follows links, so a link to a regular file passes here and its target is judged
        // by the real path below.
        const std::string real_root = real_path(root);
        const std::string full = real_root + *relative;
        if (real_root.empty() || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return HttpReply::text(404, "Not found");
        // A symbolic link below the root may point anywhere: only files whose
        // real location is inside the root are served.
        real_file = real_path(full);
        // The character after the prefix must be a slash, or "/srv/gui-old/a" would pass for the
        // root "/srv/gui". The root "/" already ends in one and skips that test. An empty real
        // path fails on its length.
        if (real_file.size() <= real_root.size() || real_file.compare(0, real_root.size(), real_root) != 0 ||
            (real_root != "/" && real_file[real_root.size()] != '/'))
            return forbidden();
        fd = UniqueFd(::open(real_file.c_str(), O_RDONLY | O_CLOEXEC));
        // Refills st from the opened descriptor, so that the size and time sent belong to the file
        // that is read.
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return forbidden();
    }

    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Modification second, size and inode: 1700000000, 512 and 42 give "1700000000-512-42" in
    // quotes. The inode tells apart a file replaced by another of equal size within the same
    // second.
    const std::string etag = "\"" + std::to_string(st.st_mtim.tv_sec) + "-" + std::to_string(size) + "-" +
                             std::to_string(st.st_ino) + "\"";
    HttpReply reply;
    reply.set_header("Content-Type", content_type_of(real_file));
    reply.set_header("Last-Modified", http_date(st.st_mtim.tv_sec));
    reply.set_header("ETag", etag);
    reply.set_header("Accept-Ranges", "bytes");

    const std::string if_none_match = request.header("If-None-Match");
    bool unchanged = false;
    // If-Modified-Since counts only when If-None-Match is absent. The search finds the tag inside
    // a list or after a weak "W/" prefix, and the quotes in the tag prevent a match on part of a
    // longer one.
    if (!if_none_match.empty()) {
        unchanged = if_none_match == "*" || if_none_match.find(etag) != std::string::npos;
    } else if (auto since = parse_http_date(request.header("If-Modified-Since"))) {
        // Both sides are whole seconds, so an equal time means unchanged.
        unchanged = st.st_mtim.tv_sec <= *since;
    }
    if (unchanged) {
        // Returns before the range is looked at and without a file; the descriptor closes with fd.
        reply.status = 304;
        return reply;
    }

    Range range;
    switch (parse_range(request.header("Range"), size, range)) {
        case RangeKind::unsatisfiable:
            reply.status = 416;
            reply.set_header("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        case RangeKind::ok:
            reply.status = 206;
            reply.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
            // The third value is a length, hence the + 1: bytes 0 to 99 are 100 bytes.
            reply.file = FileRange{std::move(fd), range.first, range.last - range.first + 1};
            return reply;
        case RangeKind::none:
            break;
    }
    reply.file = FileRange{std::move(fd), 0, size};
    return reply;
}

}  // namespace tarvex

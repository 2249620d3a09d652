/*
 * Converts loosely typed values to integers, and sizes, times, colours and system details to text.
 * The public functions share no changing state and stand alone, except that get_custom_user_agent
 * passes what uname reports to make_user_agent. Input they reject yields a fallback or a plainer
 * text instead of an exception.
 */
#include <sys/utsname.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "tools/tools.h"

namespace tarvex {
namespace {

struct Colour {
    std::string_view name;
    int fore;  // 0: not a foreground colour
    int back;
};

// Gray exists only as a background; asking for it as foreground leaves the text as it was.
constexpr Colour kColours[] = {
    {"gray", 0, 40},  {"red", 31, 41},    {"green", 32, 42}, {"yellow", 33, 43},
    {"blue", 34, 44}, {"purple", 35, 45}, {"cyan", 36, 46},  {"white", 37, 47},
};

std::string wrap(const std::string& text, int code) {
    return "\x1b[" + std::to_string(code) + "m" + text + "\x1b[0m";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Takes integers, floats cut toward zero, and decimal strings with optional blanks around them and
// one sign: -2.9 gives -2 and " +42 " gives 42, but "4.2" gives the fallback, as do booleans,
// null, lists and objects.
std::optional<long long> intget(const nlohmann::json& value, std::optional<long long> fallback) {
    if (value.is_number_integer()) {
        // Values above the signed maximum would turn negative in the conversion below.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() > std::numeric_limits<long long>::max()) {
            return fallback;
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound lies just under 2^63, about 9.22e18, because casting a double outside the
        // range of long long is undefined. NaN and infinities are refused for the same reason.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return fallback;
        return static_cast<long long>(std::trunc(d));
    }
    if (!value.is_string())
        return fallback;
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    // Covers empty and blank strings as well as a sign alone.
    if (i == e)
        return fallback;
    unsigned long long acc = 0;
    for (; i < e; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return fallback;
        acc = acc * 10 + static_cast<unsigned>(s[i] - '0');
        if (acc > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return fallback;
    }
    long long v = static_cast<long long>(acc);
    return negative ? -v : v;
}

std::string convert_bytes(double size) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
    std::size_t unit = 0;
    // GB is the last unit, so 5 TB shows as 5120 GB.
    while (size >= 1024 && unit < 3) {
        size /= 1024;
        ++unit;
    }
    // Round to two places first, so 1023.995 KB shows as 1024 KB.
    double rounded = std::round(size * 100) / 100;
    // The fraction is dropped, not rounded: 1536 bytes become 1.5 and show as 1 KB.
    return std::to_string(static_cast<long long>(std::floor(rounded))) + " " + kUnits[unit];
}

std::string colorizeText(const std::string& text, std::string_view fore, std::string_view back) {
    std::string out = text;
    for (const Colour& c : kColours) {
        if (c.name == fore && c.fore != 0)
            out = wrap(out, c.fore);
    }
    // Wrapping the coloured text again puts both codes ahead of it: red on blue is code 44, code
    // 31, the text, then two resets. An unknown name adds nothing.
    for (const Colour& c : kColours) {
        if (c.name == back)
            out = wrap(out, c.back);
    }
    return out;
}

std::string getDatetimeStrFromTimestamp(std::optional<double> t) {
    double value = t.value_or(0);
    long long whole = static_cast<long long>(std::trunc(value));
    // A missing time means now, and so does anything that truncates to zero, such as 0.9.
    if (whole == 0)
        whole = static_cast<long long>(std::time(nullptr));
    // Times before 1970 are returned as a bare number of seconds, not as a date.
    if (whole < 0)
        return std::to_string(whole);
    std::time_t tt = static_cast<std::time_t>(whole);
    std::tm local{};
    char buf[64];
    if (!localtime_r(&tt, &local) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(whole);
    }
    return buf;
}

std::string make_user_agent(std::string_view system, std::string_view release, std::string_view machine,
                            const std::string& version) {
    std::string os_name;
    // Linux presents itself as macOS on purpose: pages and services sniff the
    // platform and treat the two desktop builds alike.
    if (system == "Darwin" || system == "Linux") {
        // The macOS form writes versions with underscores, so 6.8.0 becomes 6_8_0; the other
        // branches keep the dots.
        std::string rel(release);
        for (char& c : rel) {
            if (c == '.')
                c = '_';
        }
        os_name = "Macintosh; Intel Mac OS X " + rel + "; " + std::string(machine);
    } else if (system == "Windows") {
        os_name = "Windows NT " + std::string(release) + "; " + std::string(machine);
    } else {
        os_name = std::string(system) + " " + std::string(release) + "; " + std::string(machine);
    }
    return "Mozilla/5.0 (" + os_name +
           ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 TarvexDesktop/" + version;
}

std::string get_custom_user_agent(const std::string& version) {
    utsname u{};
    // With no answer from uname the macOS form is still used, with release and machine left blank.
    if (uname(&u) != 0)
        return make_user_agent("Linux", "", "", version);
    return make_user_agent(u.sysname, u.release, u.machine, version);
}

}  // namespace tarvex

#include "host/web/RegistryMistakes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "engine/foundation/Config.h"
#include "engine/foundation/TagLookup.h"
#include "host/base/LogLine.h"
#include "host/base/ProductSettings.h"
#include "host/web/ISAPIBaseConfig.h"
#include "platform/Registry.h"

namespace vorn {

namespace {

bool SameNoCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Where a section lies: the product key holds the process's settings,
// "Configuration" and every key below it a request's, the product key's
// parents nothing; anything else is no section of ours.
enum class Section { Parent, Product, Configuration, Unknown };

Section SectionOf(const std::string& key) {
    auto within = [&](const char* known) {
        size_t n = std::strlen(known);
        return key.size() >= n && strncasecmp(key.c_str(), known, n) == 0 &&
               (key.size() == n || key[n] == '\\');
    };
    if (within(kConfigurationKey)) return Section::Configuration;
    if (SameNoCase(key, kProductKey)) return Section::Product;
    std::string product(kProductKey);
    if (!key.empty() && strncasecmp(product.c_str(), key.c_str(), key.size()) == 0 &&
        product[key.size()] == '\\')
        return Section::Parent;
    return Section::Unknown;
}

bool IsProductValue(const std::string& name) {
    return SameNoCase(name, kThreadsValue) ||
           SameNoCase(name, FindConfigItem(kConfigOpenSslLibrary)->memberName) ||
           SameNoCase(name, FindConfigItem(kConfigCryptoLibrary)->memberName);
}

bool IsRequestValue(const std::string& name) {
    if (SameNoCase(name, kLibrariesValue) || SameNoCase(name, kErrorSettingsValue)) return true;
    for (const ConfigItemInfo& info : kConfigItems)
        if (info.registryName && SameNoCase(name, info.registryName)) return true;
    return false;
}

std::string Trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Why an entry of a request's list cannot be used, or empty.
std::string EntryMistake(const platform::RegistryLine& line, const TagLookup& tags) {
    if (line.type != platform::kRegistryMultiString || line.text.empty()) return {}; // not "name = []"
    if (SameNoCase(line.name, kErrorSettingsValue)) {
        size_t equals = line.text.find('=');
        if (equals == std::string::npos) return "errorsettings entry without \"=\"";
        std::string tag = Trimmed(line.text.substr(0, equals));
        if (!tags.Find(tag.c_str(), -1)) return "unknown tag \"" + tag + "\"";
    } else if (SameNoCase(line.name, kLibrariesValue)) {
        size_t first = line.text.find(','),
               second = first == std::string::npos ? first : line.text.find(',', first + 1);
        if (second == std::string::npos) return "libraries entry is not kind,name,path";
        std::string kind = Trimmed(line.text.substr(0, first));
        if (kind.empty() || !std::strchr("bcdsBCDS", kind[0])) return "unknown library kind \"" + kind + "\"";
    }
    return {};
}

} // namespace

bool FindRegistryMistakes(std::vector<RegistryMistake>& mistakes) {
    mistakes.clear();
    std::vector<platform::RegistryLine> lines;
    if (!platform::RegistryLines(lines)) return false;
    TagLookup tags;
    for (const platform::RegistryLine& line : lines) {
        Section section = SectionOf(line.key);
        if (line.name.empty()) {
            if (section == Section::Unknown)
                mistakes.push_back({line.line, "unknown section [" + line.key + "]"});
            continue;
        }
        if (section == Section::Unknown) continue; // said once, at its header
        bool product = IsProductValue(line.name), request = IsRequestValue(line.name);
        if (section == Section::Configuration && product) {
            mistakes.push_back({line.line, "\"" + line.name + "\" belongs in [" + kProductKey + "]"});
        } else if (section == Section::Product && request) {
            mistakes.push_back({line.line, "\"" + line.name + "\" belongs in [" + kConfigurationKey +
                                               "] or a key below it"});
        } else if ((section == Section::Configuration && !request) ||
                   (section == Section::Product && !product) || section == Section::Parent) {
            mistakes.push_back({line.line, "unknown setting \"" + line.name + "\""});
        } else if (std::string reason = EntryMistake(line, tags); !reason.empty()) {
            mistakes.push_back({line.line, std::move(reason)});
        }
    }
    return true;
}

void SayRegistryMistakes() {
    std::vector<RegistryMistake> mistakes;
    if (FindRegistryMistakes(mistakes)) {
        for (const RegistryMistake& mistake : mistakes)
            std::fprintf(stderr, "%s: %s line %lld is not read: %s\n", program_invocation_short_name,
                         platform::RegistryFilePath(), static_cast<long long>(mistake.line),
                         mistake.reason.c_str());
    }
    std::vector<platform::RegistryLine> lines;
    if (!platform::RegistryLines(lines)) return;
    const char* logfile = ConfigRegistryName(kConfigLogFile);
    for (const platform::RegistryLine& line : lines) {
        if (line.type != platform::kRegistryString || line.text.empty() || !SameNoCase(line.name, logfile) ||
            SectionOf(line.key) != Section::Configuration)
            continue;
        // As the log opens it: the file for appending, else its folder to make it in.
        const std::string& path = line.text;
        int error = 0;
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
            error = errno;
            if (error == ENOENT) {
                size_t slash = path.rfind('/');
                std::string folder = slash == std::string::npos ? "."
                                     : slash == 0               ? "/"
                                                                : path.substr(0, slash);
                error = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
            }
        }
        if (error != 0) ReportUnwritableLog(path.c_str(), error);
    }
}

} // namespace vorn

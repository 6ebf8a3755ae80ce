// The operator's mistakes in the registry file that its parse cannot see:
// lines that parse but that nothing reads. Said once as the extension starts,
// since a page meets them only as a setting silently left at its default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

struct RegistryMistake {
    int64_t line;
    std::string reason;
};

// The lines of the current registry file naming a section, a setting or an
// "errorsettings" tag that nothing reads, or a "libraries" or
// "errorsettings" entry that cannot be used, in file order. False with the
// system's reason when the file exists but cannot be read.
bool FindRegistryMistakes(std::vector<RegistryMistake>& mistakes);

// Says on standard error, as the process starts, each mistake by its line
// ("vornfcgi: FILE line N is not read: REASON"), and every "logfile" it
// cannot write, as a line dropped later would say it (and only once).
void SayRegistryMistakes();

} // namespace vorn

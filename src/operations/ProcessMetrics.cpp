#include "operations/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: the first is the
// state (field 3 of the file).
std::vector<std::string> statFields() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    std::getline(in, text);
    std::vector<std::string> fields;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream words(text.substr(close + 1));
    std::string word;
    while (words >> word) fields.push_back(word);
    return fields;
}

// Field `number` of /proc/self/stat, as proc(5) numbers them from 1.
bool statField(const std::vector<std::string>& fields, size_t number, double& value) {
    const size_t at = number - 3;
    if (number < 3 || at >= fields.size()) return false;
    value = std::strtod(fields[at].c_str(), nullptr);
    return true;
}

// The boot time of the host, from the btime line of /proc/stat; 0 when unknown.
double bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

int64_t openDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int64_t count = 0;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        // The listing's own descriptor is not one of the agent's.
        if (std::atoi(entry->d_name) != own) ++count;
    }
    closedir(folder);
    return count;
}

int64_t descriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    const rlim_t value = limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
    return value == RLIM_INFINITY ? -1 : static_cast<int64_t>(value);
}

}  // namespace

ProcessMetrics::Sample ProcessMetrics::read() {
    Sample sample;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const std::vector<std::string> fields = statFields();
    double user = 0, system = 0, start = 0, virtualBytes = 0, residentPages = 0;
    if (ticks > 0 && statField(fields, 14, user) && statField(fields, 15, system))
        sample.cpuSeconds = (user + system) / ticks;
    if (statField(fields, 23, virtualBytes)) sample.virtualBytes = static_cast<int64_t>(virtualBytes);
    if (page > 0 && statField(fields, 24, residentPages))
        sample.residentBytes = static_cast<int64_t>(residentPages * page);
    const double boot = bootTimeSeconds();
    if (ticks > 0 && boot > 0 && statField(fields, 22, start)) sample.startTimeSeconds = boot + start / ticks;
    sample.openFds = openDescriptors();
    sample.maxFds = descriptorLimit();
    return sample;
}

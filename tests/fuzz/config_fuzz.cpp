// Fuzzes the configuration: the libconfig file and the -kelvo.NAME=VALUE
// command line, merged the way the agent does at start-up and the way
// --check does (read quietly, with the file's keys and types), and the file
// read on its own through ConfigFactory with a lookup of every setting.
//
// Input: the file's text, then a NUL, then at most ten command-line entries,
// one per line. The file is one in-memory file of the process, rewritten for
// every run; the command line names it first, so a fuzzed
// -kelvo.configuration_location may still point elsewhere, as an operator's
// may (files are only read; stdin should be /dev/null).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "settings/ConfigFactory.h"
#include "settings/ConfigProperty.h"

namespace {

const size_t kMaxArguments = 10;

// Every lookup the agent makes, and the other overloads, on every setting;
// then the fuzzed entries themselves as names, which reach libconfig's path
// syntax ("a.b", "[0]", "").
void lookUpEverything(ConfigFactory& factory, const std::vector<std::string>& extraNames) {
    std::vector<std::string> names;
    for (int property = AGENT_PORT; property <= CONFIGURATION_LOCATION; ++property)
        names.push_back(ConfigPropertyUtil::propertyToString(static_cast<ConfigProperty>(property)));
    names.insert(names.end(), extraNames.begin(), extraNames.end());
    for (const std::string& name : names) {
        factory.getProperty(name);
        factory.getProperty(name, true);
        factory.getProperty(name, std::string("default"));
        factory.getProperty_int(name);
        factory.getProperty_int(name, -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelvo_fuzz::configureQuietLogger();
    static kelvo_fuzz::MemoryFile file("kelvo-fuzz-config");
    const std::string& path = file.getPath();

    const char* text = reinterpret_cast<const char*>(data);
    size_t fileSize = 0;
    while (fileSize < size && text[fileSize] != '\0') ++fileSize;
    file.rewrite(text, fileSize);

    std::vector<std::string> entries;
    for (size_t start = fileSize + 1; start <= size && entries.size() < kMaxArguments;) {
        size_t end = start;
        while (end < size && text[end] != '\n') ++end;
        entries.emplace_back(text + start, end - start);
        start = end + 1;
    }

    std::vector<std::string> argvText = {"kelvo-agent", "-kelvo.configuration_location=" + path};
    argvText.insert(argvText.end(), entries.begin(), entries.end());
    std::vector<char*> argv;
    for (std::string& entry : argvText) argv.push_back(&entry[0]);
    argv.push_back(nullptr);

    const ProgramArguments arguments = ConfigPropertyUtil::parseProgramArgs(argv.data());
    const Configuration configuration = ConfigPropertyUtil::getConfiguration(arguments);
    ConfigPropertyUtil::getCompleteUrl(configuration, "appkey");

    std::unique_ptr<ConfigFactory> quiet = ConfigFactory::readQuietly(path);
    quiet->entries();
    ConfigPropertyUtil::readSettings(ConfigPropertyUtil::readProgramArgs(argv.data()), quiet.get());

    ConfigFactory factory(path);
    lookUpEverything(factory, entries);
    return 0;
}

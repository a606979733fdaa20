// Reading a language archive in which every text is translated, as a start
// and a change of language do: the core's table (every built-in text) and
// the interface's localizer (the interface's few thousand texts), beside
// `unzip -p` writing the same two entries to /dev/null in the same run.
// The archive holds as many languages as a shipped one, made by the real
// zip. Reported: milliseconds of each and their ratios to unzip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/lang/builtin_texts.h"
#include "sync/lang/language_table.h"
#include "sync/lang/language_text.h"
#include "sync/lang/localizer.h"

namespace {

constexpr int kLanguages = 36;
constexpr int kInterfaceTexts = 4000;

std::string LanguageCode(int i) {
    return std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
}

// A translation that keeps a text's conversions, as a real one must for the
// table to take it.
std::string Translate(const std::string& english, int language) {
    std::string translated = "[";
    translated += LanguageCode(language);
    translated += "] ";
    translated += english;
    return translated;
}

struct Archive {
    bench::TempDir dir;
    std::string path;
    std::string entry;  // the language every load asks for
    int32_t id = -1;
};

const Archive& SharedArchive() {
    static Archive* archive = [] {
        auto* made = new Archive;
        std::vector<std::string> english;
        for (int i = 0; i < kBuiltinTextCount; ++i)
            english.push_back(EscapeLanguageLine(BuiltinText(i)));
        for (int i = 0; i < kInterfaceTexts; ++i)
            english.push_back("Interface text number %d of the window " + std::to_string(i));
        const std::string folder = made->dir.Path() + "/texts";
        std::filesystem::create_directories(folder);
        std::vector<std::string> args = {"zip", "-q", "-X", made->dir.Path() + "/sync.lng",
                                         "english.txt"};
        {
            std::ofstream out(folder + "/english.txt", std::ios::binary);
            for (const std::string& line : english) out << (line.empty() ? "*" : line) << "\n";
        }
        for (int language = 0; language < kLanguages; ++language) {
            const std::string name =
                "Language" + std::to_string(language) + "!" + LanguageCode(language) + ".txt";
            std::ofstream out(folder + "/" + name, std::ios::binary);
            for (const std::string& line : english)
                out << (line.empty() ? "*" : Translate(line, language)) << "\n";
            args.push_back(name);
        }
        // zip names entries as given, so it runs inside the folder.
        std::filesystem::path cwd = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        bench::RunTool(args);
        std::filesystem::current_path(cwd);
        made->path = made->dir.Path() + "/sync.lng";
        const int chosen = kLanguages / 2;
        made->entry = "Language" + std::to_string(chosen) + "!" + LanguageCode(chosen) + ".txt";
        made->id = LanguageCodeToId(LanguageCode(chosen));
        return made;
    }();
    return *archive;
}

double UnzipSeconds(const Archive& archive) {
    const auto start = std::chrono::steady_clock::now();
    bench::RunTool({"unzip", "-p", archive.path, "english.txt", archive.entry});
    return bench::SecondsSince(start);
}

void BM_LoadCoreTexts(benchmark::State& state) {
    const Archive& archive = SharedArchive();
    const LanguageFiles files{archive.path, std::string(), std::string()};
    double load = 0, unzip = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LanguageTable table;
        const LanguageTable::Outcome outcome = table.Load(archive.id, files);
        load += bench::SecondsSince(start);
        if (!outcome.translated) state.SkipWithError("the archive's language was not applied");
        unzip += UnzipSeconds(archive);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = 1000 * load / n;
    state.counters["unzip_ms"] = 1000 * unzip / n;
    state.counters["ratio_to_unzip"] = load / unzip;
}

void BM_LoadInterfaceTexts(benchmark::State& state) {
    const Archive& archive = SharedArchive();
    double load = 0, unzip = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Localizer localizer(archive.path, archive.id, "en");
        load += bench::SecondsSince(start);
        if (localizer.LangCode() == "en")
            state.SkipWithError("the archive's language was not read");
        unzip += UnzipSeconds(archive);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = 1000 * load / n;
    state.counters["unzip_ms"] = 1000 * unzip / n;
    state.counters["ratio_to_unzip"] = load / unzip;
}

}  // namespace

BENCHMARK(BM_LoadCoreTexts)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LoadInterfaceTexts)->Unit(benchmark::kMillisecond)->Iterations(20);

// Configuration reader against a bare libyaml parse of the same file.
//
//   config_reader_driver FILE [RUNS]        (default RUNS: 5)
//
// Times the reader alone: _load_yaml_config(FILE), then the texts of
// _generate_ini_content_from_yaml for gatvo0, gatvo1, gatvo2 and gatvo3; and
// a bare libyaml event parse of the same file (every event until the end of
// the stream, each deleted at once, nothing else done with it).  Both read
// the file themselves, from its path, on every run.  Each time is the
// shortest of RUNS runs, in CPU seconds of the process.  Prints one line:
//
//   <reader seconds> <libyaml seconds> <ratio> <ok|error>
//
// "error" when the reader refused the file (its message goes to standard
// error; the time is the time it took to refuse it).  Exits 2 when libyaml
// itself cannot parse the file or the file cannot be read.
#include <yaml.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "orvo_installer/utils/installation/config_processor.hpp"

namespace {

namespace inst = orvo_installer::utils::installation;
// Both are timed in the process's CPU time: the time the work itself took,
// without the spells in which a busy machine runs something else instead.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

volatile std::size_t sink = 0;  // keeps the texts from being optimised away

// One run of the reader; false when it threw (the message goes to standard
// error once).
bool run_reader(const std::string& path, bool report) {
    try {
        const inst::ConfigValue document = inst::_load_yaml_config(path);
        for (const char* channel : {"gatvo0", "gatvo1", "gatvo2", "gatvo3"})
            sink = sink + inst::_generate_ini_content_from_yaml(document, channel).size();
        return true;
    } catch (const std::exception& e) {
        if (report) std::cerr << "config_reader_driver: the reader refused " << path << ": " << e.what() << "\n";
    } catch (...) {
        if (report) std::cerr << "config_reader_driver: the reader refused " << path << " (not a std::exception)\n";
    }
    return false;
}

// One bare event parse of the file, read from its path as the reader reads it.
void run_libyaml(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "config_reader_driver: cannot read " << path << "\n";
        std::exit(2);
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        std::cerr << "config_reader_driver: libyaml could not start\n";
        std::exit(2);
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            std::cerr << "config_reader_driver: libyaml refused " << path << ": "
                      << (parser.problem ? parser.problem : "error") << "\n";
            yaml_parser_delete(&parser);
            std::exit(2);
        }
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        ++events;
        if (end) break;
    }
    sink = sink + events;
    yaml_parser_delete(&parser);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: config_reader_driver FILE [RUNS]\n";
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
    if (runs < 1) {
        std::cerr << "config_reader_driver: RUNS must be at least 1\n";
        return 2;
    }

    double reader = 0.0, libyaml = 0.0;
    bool ok = true;
    // The two alternate, so that a busy moment of the machine falls on both alike.
    for (int i = 0; i < runs; ++i) {
        double start = cpu_seconds();
        ok = run_reader(path, i == 0) && ok;
        const double r = cpu_seconds() - start;
        start = cpu_seconds();
        run_libyaml(path);
        const double l = cpu_seconds() - start;
        reader = i == 0 ? r : std::min(reader, r);
        libyaml = i == 0 ? l : std::min(libyaml, l);
    }
    std::printf("%.6f %.6f %.2f %s\n", reader, libyaml, libyaml > 0 ? reader / libyaml : 0.0, ok ? "ok" : "error");
    return 0;
}

// Extracts every audio stream of every file named into a folder, as many at once as the library has
// sessions: the probe names the streams and suggests each one's extension, a queue runs the copies.
// Usage: extract_all OUT_DIR FILE...   Exits 0 when every copy is done.
#include <audioextract_json.hpp>

#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    namespace ae = audioextract;
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::cerr << "usage: extract_all OUT_DIR FILE...\n";
        return 2;
    }
    const fs::path out_dir = argv[1];
    int failed = 0;
    ae::queue copies;
    for (int i = 2; i < argc; ++i) {
        try {
            const ae::media_info info = ae::probe(argv[i]);
            // One name per stream: NAME.INDEX.EXT, so that two tracks of one file never meet.
            const std::string stem = fs::path(argv[i]).stem().string();
            for (const ae::audio_stream &a : info.audio_streams) {
                const std::string name = stem + "." + std::to_string(a.index) + "." + a.suggested_ext;
                copies.add(argv[i], (out_dir / name).string(), a.index);
            }
            if (info.audio_streams.empty())
                std::cerr << argv[i] << ": no audio stream\n";
        } catch (const ae::error &e) {
            std::cerr << argv[i] << ": " << e.what() << "\n";
            ++failed;
        }
    }
    copies.run([&](const ae::queue::outcome &o) {
        const auto report = nlohmann::json::parse(o.result_text);
        if (o.ended == ae::state::done) {
            std::cout << o.what.out << ": done, " << report.value("packets_written", int64_t{0}) << " packets\n";
        } else {
            std::cerr << o.what.out << ": " << report.value("error", std::string("cancelled")) << "\n";
            ++failed;
        }
    });
    return failed == 0 ? 0 : 1;
}

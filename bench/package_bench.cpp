// Loading a package against zlib's own one-shot inflate of the same
// container, and the package MD5 against md5sum over the same bytes, timed
// side by side in one run. Prints the two ratios.
//
// A package of a 1 MiB random image is about 2 MiB of hexadecimal text; its
// load runs RC4, inflate, MD5, parsing and decoding, and nothing more, so
// it should cost at most three times the bare inflate. Best of many rounds
// on each side, the sides interleaved so that both see the same machine.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "package/md5.h"
#include "package/package_format.h"
#include "package/package_writer.h"
#include "package/rc4.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of one run of "md5sum path", its output thrown away.
double TimeMd5sum(const std::string& path) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const Clock::time_point end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "package_bench: md5sum failed\n");
        std::exit(1);
    }
    return Seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string key = "bench#key";  // any key: its length costs nothing

    std::mt19937 random(20240101);
    mub::PackageContents contents;
    contents.model = "VQ-2000";
    contents.hardwareVersion = "HW1.2";
    contents.softwareVersion = "V3.05";
    contents.image.resize(1 << 20);
    for (char& c : contents.image) c = static_cast<char>(random());
    const std::string file = mub::BuildPackageFile(contents, key);

    // zlib's side: the deciphered container's stream into a buffer of the
    // capacity, reserved beforehand.
    std::string container = file;
    mub::Rc4(key).apply(container.data(), container.size());
    const int32_t stored = static_cast<int32_t>(static_cast<unsigned char>(container[4]) |
                                                static_cast<unsigned char>(container[5]) << 8 |
                                                static_cast<unsigned char>(container[6]) << 16 |
                                                static_cast<unsigned char>(container[7]) << 24);
    std::string plain(static_cast<size_t>(stored) * 2, '\0');

    std::vector<double> load, inflate;
    for (int r = 0; r < rounds; ++r) {
        std::string bytes = file;  // the loader gets the file's bytes to keep
        Clock::time_point a = Clock::now();
        mub::PackageCheck check = mub::CheckPackage(std::move(bytes), key);
        Clock::time_point b = Clock::now();
        if (check.failure || check.contents.image != contents.image) {
            std::fprintf(stderr, "package_bench: the package did not load\n");
            return 1;
        }
        load.push_back(Seconds(a, b));

        uLongf length = static_cast<uLongf>(plain.size());
        a = Clock::now();
        const int z = uncompress(reinterpret_cast<Bytef*>(&plain[0]), &length,
                                 reinterpret_cast<const Bytef*>(container.data() + 8),
                                 static_cast<uLong>(container.size() - 8));
        b = Clock::now();
        if (z != Z_OK || length != static_cast<uLongf>(stored)) {
            std::fprintf(stderr, "package_bench: uncompress failed\n");
            return 1;
        }
        inflate.push_back(Seconds(a, b));
    }

    // MD5 over the same 2 MiB on both sides; md5sum's own start-up, timed
    // on an empty file, is taken off its time.
    std::string data(2 << 20, '\0');
    for (char& c : data) c = static_cast<char>(random());
    char dir[] = "/tmp/package_bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string dataPath = std::string(dir) + "/data", emptyPath = std::string(dir) + "/empty";
    FILE* f = std::fopen(dataPath.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::fclose(std::fopen(emptyPath.c_str(), "wb"));

    std::vector<double> ours, theirs, startup;
    std::string sink;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point a = Clock::now();
        sink = mub::Md5Hex(data);
        Clock::time_point b = Clock::now();
        ours.push_back(Seconds(a, b));
        theirs.push_back(TimeMd5sum(dataPath));
        startup.push_back(TimeMd5sum(emptyPath));
    }
    std::remove(dataPath.c_str());
    std::remove(emptyPath.c_str());
    rmdir(dir);

    const double md5sumHash = Best(theirs) - Best(startup);
    std::printf("package: %zu bytes of file, %d bytes inflated, %zu bytes of image\n", file.size(),
                stored, contents.image.size());
    std::printf("load (RC4+inflate+MD5+parse+decode): best %.3f ms, median %.3f ms\n",
                Best(load) * 1e3, Median(load) * 1e3);
    std::printf("zlib uncompress:                     best %.3f ms, median %.3f ms\n",
                Best(inflate) * 1e3, Median(inflate) * 1e3);
    std::printf("load / uncompress = %.2f (target <= 3)\n", Best(load) / Best(inflate));
    std::printf("MD5 of 2 MiB: ours best %.3f ms; md5sum best %.3f ms, start-up %.3f ms, hashing %.3f ms\n",
                Best(ours) * 1e3, Best(theirs) * 1e3, Best(startup) * 1e3, md5sumHash * 1e3);
    std::printf("MD5 / md5sum = %.2f (target <= 1.5; %.2f against md5sum with its start-up)\n",
                Best(ours) / md5sumHash, Best(ours) / Best(theirs));
    return sink.size() == 32 ? 0 : 1;
}

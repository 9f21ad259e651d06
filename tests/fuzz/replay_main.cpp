// Runs a fuzz target over files and folders of inputs, without the fuzzing
// engine: the regression run of the corpus and of every saved finding.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Feeds the files and folders named on the command line to the linked fuzz target: collect
// flattens the arguments into a list of paths, and main reads the listed files whole and passes
// their bytes through this entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

namespace {

void collect(const std::string &path, std::vector<std::string> *files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The dot test keeps "." and ".." from recursing forever and leaves out hidden entries
        // found inside folders.
        if (name != "." && name != ".." && name[0] != '.') collect(path + "/" + name, files);
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) collect(argv[i], &files);
    for (const std::string &file : files) {
        FILE *f = fopen(file.c_str(), "rb");
        if (f == nullptr) continue;
        std::string bytes;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", files.size());
    // An empty list fails the run, so a mistyped path does not pass as a success.
    return files.empty() ? 1 : 0;
}

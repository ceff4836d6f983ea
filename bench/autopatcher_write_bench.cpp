// How fast the autopatcher's file callback and its worker thread put a received set on disk.
//
// Two ways to run it:
//  - autopatcher_write_bench --tree SRC --out DST [--runs N] [--plain]
//      Reads every regular file under SRC into memory (as a set arrives from the network),
//      then, per run, hands them to an AutopatcherClientCallback as whole files and polls it
//      until the set is finished: every file written under DST by the worker thread. Prints
//      one line per run, "write <seconds>". DST is removed before each run (not timed).
//      With --plain the same blocks are written by the simplest possible writer instead
//      (create the directories, open, write, close; one thread, no temporary, no rename):
//      the floor for anything that writes received data from memory.
//      bench/autopatcher_write.sh runs both beside `cp -r` of the same tree.
//  - with no --tree: Google Benchmark micro benchmarks (a set of 100 4 KiB files).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "autopatcher/AutopatcherClientCallback.h"
#include "platform/MemoryHooks.h"

namespace {

struct SourceFile {
  std::string name;                  // relative to the tree
  std::vector<unsigned char> bytes;  // its content
};

std::vector<SourceFile> ReadTree(const std::filesystem::path& root) {
  std::vector<SourceFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({std::filesystem::relative(entry.path(), root).string(),
                     std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return files;
}

// The records FileListTransfer would hand over: blocks from the allocation hooks.
std::vector<qv::OnFileStruct> MakeRecords(const std::vector<SourceFile>& files) {
  std::vector<qv::OnFileStruct> records(files.size());
  std::uint32_t total = 0;
  for (const SourceFile& file : files) total += static_cast<std::uint32_t>(file.bytes.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    qv::OnFileStruct& record = records[i];
    std::memset(&record, 0, sizeof record);
    record.indexInSet = static_cast<std::uint32_t>(i);
    std::snprintf(record.path, sizeof record.path, "%s", files[i].name.c_str());
    record.dataLength = record.sentLength = static_cast<std::uint32_t>(files[i].bytes.size());
    record.data = static_cast<unsigned char*>(qv::AllocateBlock(files[i].bytes.empty() ? 1 : files[i].bytes.size()));
    if (!files[i].bytes.empty()) std::memcpy(record.data, files[i].bytes.data(), files[i].bytes.size());
    record.filesInSet = static_cast<std::uint32_t>(files.size());
    record.setDataLength = record.setSentLength = total;
    record.context = qv::PC_WHOLE_FILE;
  }
  return records;
}

// The timed part: arrival of every file, the end of the set, and polling until the worker
// has written everything and the set is over.
void WriteSet(std::vector<qv::OnFileStruct>& records, const std::string& directory) {
  qv::AutopatcherClientCallback callback(directory.c_str(), nullptr, nullptr);
  for (qv::OnFileStruct& record : records) {
    if (callback.FileArrived(&record)) qv::ReleaseBlock(record.data);
  }
  callback.SetComplete();
  while (callback.Poll()) std::this_thread::yield();
}

// The floor: each block written in place with open/write/close, on this thread.
void WritePlain(std::vector<qv::OnFileStruct>& records, const std::string& directory) {
  for (qv::OnFileStruct& record : records) {
    const std::filesystem::path path = std::filesystem::path(directory) / record.path;
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::uint32_t done = 0;
    while (fd >= 0 && done < record.dataLength) {
      const ssize_t put = ::write(fd, record.data + done, record.dataLength - done);
      if (put <= 0) break;
      done += static_cast<std::uint32_t>(put);
    }
    if (fd < 0 || done != record.dataLength) std::fprintf(stderr, "autopatcher_write_bench: %s failed\n", path.c_str());
    if (fd >= 0) ::close(fd);
    qv::ReleaseBlock(record.data);
  }
}

int RunTree(const std::string& source, const std::string& target, int runs, bool plain) {
  const std::vector<SourceFile> files = ReadTree(source);
  std::uint64_t bytes = 0;
  for (const SourceFile& file : files) bytes += file.bytes.size();
  std::fprintf(stderr, "autopatcher_write_bench: %zu files, %llu bytes\n", files.size(),
               static_cast<unsigned long long>(bytes));
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    std::vector<qv::OnFileStruct> records = MakeRecords(files);
    const auto start = std::chrono::steady_clock::now();
    if (plain) {
      WritePlain(records, target);
    } else {
      WriteSet(records, target + "/");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("write %.6f\n", elapsed.count());
    std::fflush(stdout);
  }
  return 0;
}

void BM_SmallFileSet(benchmark::State& state) {
  const std::filesystem::path target = std::filesystem::temp_directory_path() / "qv-autopatcher-write-bench";
  std::vector<SourceFile> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back({"d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin",
                     std::vector<unsigned char>(4096, static_cast<unsigned char>(i))});
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    std::vector<qv::OnFileStruct> records = MakeRecords(files);
    state.ResumeTiming();
    WriteSet(records, target.string() + "/");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(state.iterations() * 100 * 4096);
  std::filesystem::remove_all(target);
}
BENCHMARK(BM_SmallFileSet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  std::string out;
  int runs = 1;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) plain = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--tree") == 0) tree = argv[++i];
    else if (std::strcmp(argv[i], "--out") == 0) out = argv[++i];
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
  }
  if (!tree.empty()) {
    if (out.empty() || runs < 1) {
      std::fprintf(stderr, "usage: autopatcher_write_bench --tree SRC --out DST [--runs N] [--plain]\n");
      return 2;
    }
    return RunTree(tree, out, runs, plain);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

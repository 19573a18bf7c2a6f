// The memory a request body's parse really takes, for the body shapes that
// take the most per byte: for each shape and size, in a child process of its
// own, the peak of the heap bytes in use (each allocation's usable size and
// its chunk header) and the growth of the resident set over the parse,
// against the bytes the parse budget counts for the body. Prints one line per
// case.
//   parse_peak_benchmark [max-body-mib] [size-step]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "serve/api_error.h"
#include "serve/http/http_parse_budget.h"
#include "serve/json_text.h"
#include "serve/http/parse_shapes.h"

namespace {

std::atomic<std::int64_t> in_use{0};
std::atomic<std::int64_t> peak{0};

void count(void* p, bool taken) {
  if (p == nullptr) return;
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(std::size_t));
  if (!taken) {
    in_use -= bytes;
    return;
  }
  const std::int64_t now = in_use += bytes;
  std::int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

std::int64_t resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  count(p, true);
  return p;
}
void operator delete(void* p) noexcept {
  count(p, false);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  count(p, false);
  std::free(p);
}

int main(int argc, char** argv) {
  using namespace drelix::serve;
  const std::uint64_t max_mib = argc > 1 ? std::stoull(argv[1]) : 16;
  const double step = argc > 2 ? std::stod(argv[2]) : 4.0;
  std::printf("%-16s %10s %8s %12s %8s %12s %8s %12s %6s\n", "shape", "body", "values", "heap peak", "x body",
              "rss growth", "x body", "counted", "fits");
  for (const ParseShape& shape : parse_shapes()) {
    for (double next = 64 * 1024; next <= static_cast<double>(max_mib << 20); next *= step) {
      const auto size = static_cast<std::uint64_t>(next);
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        const std::string body = shape.make(size);
        const std::int64_t rss_before = resident_kib();
        const std::int64_t heap_before = in_use.load();
        peak.store(heap_before);
        std::string outcome = "ok";
        std::uint64_t values = 0;
        {
          try {
            const Json value = parse_request_body(body);
            values = value.is_array() ? value.size() : value.is_object() ? value.size() : 1;
          } catch (const ApiException& error) {
            outcome = std::to_string(error.error().status);
          }
        }
        // The resident set's high-water mark is that of the whole process;
        // read it from the kernel's own count.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double heap = static_cast<double>(peak.load() - heap_before);
        const double rss = static_cast<double>(usage.ru_maxrss - rss_before) * 1024.0;
        const double counted = static_cast<double>(RequestMemoryBudget::parse_cost_of(body.size()));
        std::printf("%-16s %10zu %8s %12.0f %8.1f %12.0f %8.1f %12.0f %6s  %s (%llu top-level)\n",
                    shape.name, body.size(), "", heap, heap / static_cast<double>(body.size()), rss,
                    rss / static_cast<double>(body.size()), counted,
                    heap <= counted && rss <= counted ? "yes" : "NO", outcome.c_str(),
                    static_cast<unsigned long long>(values));
        std::fflush(stdout);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
    }
  }
  return 0;
}

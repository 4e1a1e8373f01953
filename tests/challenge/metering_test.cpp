// The plug-in's copy of the challenge code is metered, with the GPU buffer
// operations it instantiates; the host's copy is not. Observed through the
// exported counters of two probe libraries built from the same entry file.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Counters {
  std::int64_t fuel_remaining;
  std::uint64_t signature;
  std::int64_t current_memory;
  std::uint64_t total_memory;
};

class ProbeLibrary {
 public:
  explicit ProbeLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
  }
  ~ProbeLibrary() {
    if (handle_) dlclose(handle_);
  }
  ProbeLibrary(const ProbeLibrary&) = delete;
  ProbeLibrary& operator=(const ProbeLibrary&) = delete;

  template <typename T>
  T* symbol(const char* name) const {
    void* found = handle_ ? dlsym(handle_, name) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<T*>(found);
  }
  bool loaded() const { return handle_ != nullptr; }

  Counters read() const {
    return {*symbol<std::int64_t>("__fuel_remaining"), *symbol<std::uint64_t>("__runtime_signature"),
            *symbol<std::int64_t>("__curr_memory_usage"), *symbol<std::uint64_t>("__total_memory_usage")};
  }
  void give_fuel() const { *symbol<std::int64_t>("__fuel_remaining") = std::int64_t{1} << 40; }

 private:
  void* handle_;
};

struct Case {
  const char* path;
  bool metered;
};
const Case kCases[] = {{VORN_METERED_PROBE, true}, {VORN_PLAIN_PROBE, false}};

TEST(MeteredCopy, TrackReadingChargesOnlyInThePluginsCopy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ProbeLibrary probe(c.path);
    ASSERT_TRUE(probe.loaded());
    probe.give_fuel();
    auto parse = probe.symbol<long long(const char*)>("probe_parse_track");
    const Counters before = probe.read();
    EXPECT_EQ(parse("num_queries=1000"), 1000);
    EXPECT_EQ(parse("num_queries=x"), -1);
    const Counters after = probe.read();
    if (c.metered) {
      EXPECT_LT(after.fuel_remaining, before.fuel_remaining);
      EXPECT_NE(after.signature, before.signature);
      // The refusal's message is allocated in metered code (and released by the probe's own, unmetered).
      EXPECT_GT(after.total_memory, before.total_memory);
    } else {
      EXPECT_EQ(after.fuel_remaining, before.fuel_remaining);
      EXPECT_EQ(after.signature, before.signature);
      EXPECT_EQ(after.total_memory, before.total_memory);
    }
  }
}

TEST(MeteredCopy, EvaluationMetersTheBufferOperationsItInstantiates) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ProbeLibrary probe(c.path);
    ASSERT_TRUE(probe.loaded());
    probe.give_fuel();
    auto evaluate = probe.symbol<int(const char*, float*)>("probe_evaluate");
    const Counters before = probe.read();
    float average = 0.0f;
    ASSERT_EQ(evaluate(VORN_CHALLENGE_KERNELS, &average), 0);
    EXPECT_EQ(average, 7.5f);  // (5 + 10) / 2
    const Counters after = probe.read();
    if (c.metered) {
      EXPECT_LT(after.fuel_remaining, before.fuel_remaining);
      // The two one-word vectors that memcpy_dtov allocates are counted, then released.
      EXPECT_GE(after.total_memory - before.total_memory, 2 * sizeof(float));
      EXPECT_EQ(after.current_memory, before.current_memory);
    } else {
      EXPECT_EQ(after.fuel_remaining, before.fuel_remaining);
      EXPECT_EQ(after.total_memory, before.total_memory);
    }
  }
}

TEST(MeteredCopy, GenerationCountsTheWeightsCopiedBackByItsBufferOperation) {
  // The host vectors of a generation that grow with num_clusters K are the
  // weights that memcpy_dtov copies back and the cumulative table: 8 bytes a
  // cluster. Everything else it allocates is the same for every size.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    ProbeLibrary probe(c.path);
    ASSERT_TRUE(probe.loaded());
    probe.give_fuel();
    auto generate = probe.symbol<int(const char*, unsigned)>("probe_generate");
    auto allocated_by = [&](unsigned num_queries) {
      const Counters before = probe.read();
      EXPECT_EQ(generate(VORN_CHALLENGE_KERNELS, num_queries), 0) << num_queries;
      const Counters after = probe.read();
      EXPECT_EQ(after.current_memory, before.current_memory);
      return after.total_memory - before.total_memory;
    };
    const std::uint64_t two_clusters = allocated_by(10), many_clusters = allocated_by(1000);  // K = 2 and 144
    if (c.metered) {
      EXPECT_GT(two_clusters, 0u);
      EXPECT_EQ(many_clusters - two_clusters, (144u - 2u) * 2 * sizeof(float));
    } else {
      EXPECT_EQ(two_clusters, 0u);
      EXPECT_EQ(many_clusters, 0u);
    }
  }
}

}  // namespace

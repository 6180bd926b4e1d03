/*
 * Checks a map that owns its objects by name and keeps the object with the empty name apart as the
 * default. Tracked objects write their names to a log when destroyed, which shows both when the
 * map releases something and in what order. The log has to outlive the map and whatever was taken
 * out of it, so each test declares it first.
 */
#include "collections/named_object_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its own destruction, so tests can see release order.
struct CTracked {
  CTracked(std::string n, std::vector<std::string>* log) : name(std::move(n)), log(log) {}
  ~CTracked() { log->push_back(name); }
  std::string name;
  std::vector<std::string>* log;
};

// Gives the names in walk order. The default object is not among them, as ForEachNamed passes over
// it.
std::vector<std::string> WalkNames(const CNamedObjectMap<CTracked>& map) {
  std::vector<std::string> names;
  map.ForEachNamed([&](const CString& name, CTracked&) { names.push_back(name.str()); });
  return names;
}

TEST(NamedObjectMapTest, HashesAndBucketsMatchTheFixedFunction) {
  struct Case {
    std::string name;
    std::uint32_t hash;
    std::uint32_t bucket;
  };
  // The numbers fit hash * 33 + character, starting at zero, and a bucket of hash modulo 17: "ab"
  // is 97 * 33 + 98 = 3299, and 3299 % 17 = 1. Characters count as signed, so "\xE9" is -23, which
  // wraps to 4294967273.
  const Case kCases[] = {
      {"a", 97u, 12u},
      {"ab", 3299u, 1u},
      {"Default", 1702764293u, 8u},
      {"\xE9", 4294967273u, 12u},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CNamedObjectMap<CTracked>::HashName(c.name), c.hash);
    EXPECT_EQ(CNamedObjectMap<CTracked>::BucketOf(c.name), c.bucket);
  }
}

TEST(NamedObjectMapTest, WalkFollowsBucketsNewestFirstThenDefaultLast) {
  std::vector<std::string> log;
  {
    CNamedObjectMap<CTracked> map;
    map.SetNamedObject("x", std::make_unique<CTracked>("x", &log));
    map.SetNamedObject("", std::make_unique<CTracked>("default", &log));
    map.SetNamedObject("ab", std::make_unique<CTracked>("ab", &log));
    map.SetNamedObject("q1", std::make_unique<CTracked>("q1", &log));
    // "x" and "ab" share bucket 1, where the later "ab" comes first; "q1" hashes to 3778 and
    // follows in bucket 4.
    EXPECT_EQ(WalkNames(map), (std::vector<std::string>{"ab", "x", "q1"}));
    std::vector<std::string> objects;
    map.ForEachObject([&](CTracked& t) { objects.push_back(t.name); });
    EXPECT_EQ(objects, (std::vector<std::string>{"ab", "x", "q1", "default"}));
  }
  // Destruction releases in the same order as the walk.
  EXPECT_EQ(log, (std::vector<std::string>{"ab", "x", "q1", "default"}));
}

TEST(NamedObjectMapTest, NamesAreExactAndDefaultIsSeparate) {
  std::vector<std::string> log;
  CNamedObjectMap<CTracked> map;
  EXPECT_EQ(map.GetNamedObject(""), nullptr);
  map.SetNamedObject("A", std::make_unique<CTracked>("A", &log));
  EXPECT_EQ(map.GetNamedObject("a"), nullptr);
  ASSERT_NE(map.GetNamedObject("A"), nullptr);
  EXPECT_EQ(map.GetNamedObject(""), nullptr);

  map.SetNamedObject("", std::make_unique<CTracked>("d1", &log));
  map.SetNamedObject("", std::make_unique<CTracked>("d2", &log));
  EXPECT_EQ(log, std::vector<std::string>{"d1"});  // the replaced default is released
  EXPECT_EQ(map.GetNamedObject("")->name, "d2");
  map.SetNamedObject("B", nullptr);  // ignored
  // Only "A" is counted: the default is not a named object, and the null "B" left no entry.
  EXPECT_EQ(map.NamedCount(), 1u);
}

TEST(NamedObjectMapTest, RemoveKeyHandsTheObjectOverAndMapStaysUsable) {
  std::vector<std::string> log;
  CNamedObjectMap<CTracked> map;
  EXPECT_EQ(map.RemoveKey("none"), nullptr);
  map.SetNamedObject("only", std::make_unique<CTracked>("only", &log));
  // Ownership passes to the caller here, so the object lives until this pointer goes.
  std::unique_ptr<CTracked> taken = map.RemoveKey("only");
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(log.empty());  // not released by the map
  EXPECT_EQ(map.NamedCount(), 0u);
  map.SetNamedObject("other", std::make_unique<CTracked>("other", &log));
  EXPECT_EQ(WalkNames(map), std::vector<std::string>{"other"});
  EXPECT_EQ(map.RemoveKey(""), nullptr);
}

}  // namespace

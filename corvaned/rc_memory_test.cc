// The rc memory's own bookkeeping: texts shared between entries, check-list
// texts held only when they differ from the URL, and what keep_only()
// forgets. How the evaluation uses it is in result_stage_test.cc and
// site_evaluation_events_test.cc.
#include "corvaned/rc_memory.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned {
namespace {

using ::testing::UnorderedElementsAreArray;

const std::string PAGE = "http://a.test/page";
const std::string WSDL_OP = "http://s.test/svc?wsdl add";
const std::string SOAP_ENTRY = "SOAPCall http://s.test/svc?wsdl add 1,2";

std::string url_of(int i) { return "http://u" + std::to_string(i) + ".test/"; }

// Many URLs share a text; one URL's change is its own.
TEST(RcMemoryTest, SharedTextsChangePerUrl) {
  RcMemory memory;
  for (int i = 0; i < 3; ++i) {
    RcMemory::Entry& e = memory.find_or_make(url_of(i)).first;
    memory.set_rc(e, "200");
    memory.set_announced_rc(e, "200");
  }
  RcMemory::Entry& changed = memory.find_or_make(url_of(1)).first;
  memory.set_rc(changed, "ConnectionError");
  memory.set_announced_rc(changed, std::nullopt);
  RcMemory::Entry& empty = memory.find_or_make(url_of(2)).first;
  memory.set_announced_rc(empty, "");

  const RcMemory::Entry& same = memory.find_or_make(url_of(0)).first;
  EXPECT_EQ(memory.rc(same), "200");
  ASSERT_NE(memory.announced_rc(same), nullptr);
  EXPECT_EQ(*memory.announced_rc(same), "200");
  EXPECT_EQ(memory.rc(changed), "ConnectionError");
  EXPECT_EQ(memory.announced_rc(changed), nullptr);
  // An empty text is known, not the same as none.
  ASSERT_NE(memory.announced_rc(empty), nullptr);
  EXPECT_EQ(*memory.announced_rc(empty), "");
  EXPECT_EQ(memory.rc(empty), "200");
  EXPECT_EQ(memory.texts_held(), 3u);
}

// A new entry holds nothing: an empty rc, nothing announced, no check-list
// text, unread.
TEST(RcMemoryTest, NewEntryHoldsNothing) {
  RcMemory memory;
  const auto [entry, made] = memory.find_or_make(PAGE);
  EXPECT_TRUE(made);
  EXPECT_EQ(memory.rc(entry), "");
  EXPECT_EQ(memory.announced_rc(entry), nullptr);
  EXPECT_EQ(entry.listed_as(PAGE), "");
  EXPECT_EQ(entry.owed_sync(), RcMemory::OwedSync::kUnread);
  EXPECT_FALSE(entry.unsaved || entry.change_owed || entry.announced_unread);
  EXPECT_FALSE(memory.find_or_make(PAGE).second);
  EXPECT_EQ(&memory.find_or_make(PAGE).first, &entry);
}

// The check-list text reads back as set, whether it is the URL, another
// text or none, and as it changes between them.
TEST(RcMemoryTest, ListedTextReadsBackAsSet) {
  RcMemory memory;
  RcMemory::Entry& e = memory.find_or_make(WSDL_OP).first;
  for (const std::string& text :
       {SOAP_ENTRY, WSDL_OP, std::string(), SOAP_ENTRY, SOAP_ENTRY + " again",
        std::string(), WSDL_OP}) {
    e.set_listed_as(WSDL_OP, text);
    EXPECT_EQ(e.listed_as(WSDL_OP), text);
  }
}

// What keep_only() keeps: URLs whose check-list text is listed, whatever
// their own URL; and of the URLs it forgets, those whose owed change Redis
// may hold.
TEST(RcMemoryTest, KeepOnlyGoesByTheCheckListText) {
  using OwedSync = RcMemory::OwedSync;
  struct Case {
    std::string url;
    std::optional<std::string> listed_as;  // nullopt: never set
    OwedSync sync;
    bool change_owed;
    bool kept;
    bool owed_returned;
  };
  const std::string soap_gone = "http://s.test/svc?wsdl sub";
  const std::string moved = "http://m.test/";
  const std::vector<Case> cases = {
      {PAGE, PAGE, OwedSync::kAgrees, false, true, false},
      // listed by its entry text, not by its URL
      {WSDL_OP, SOAP_ENTRY, OwedSync::kAgrees, true, true, false},
      // its URL is listed, but not its entry text
      {soap_gone, "SOAPCall " + soap_gone + " 1", OwedSync::kAgrees, false,
       false, false},
      {url_of(1), url_of(1), OwedSync::kAgrees, false, false, false},
      {url_of(2), url_of(2), OwedSync::kAgrees, true, false, true},
      {url_of(3), url_of(3), OwedSync::kStale, false, false, true},
      {url_of(4), url_of(4), OwedSync::kUnread, false, false, true},
      // made, never evaluated
      {url_of(5), std::nullopt, OwedSync::kUnread, false, false, true},
      // was an entry text apart, now its URL again
      {moved, moved, OwedSync::kAgrees, false, true, false},
  };
  RcMemory memory;
  std::vector<std::string> kept;
  std::vector<std::string> owed;
  for (const Case& c : cases) {
    RcMemory::Entry& e = memory.find_or_make(c.url).first;
    memory.set_rc(e, "200");
    if (c.url == moved) e.set_listed_as(c.url, "SOAPCall " + moved + " 2");
    if (c.listed_as) e.set_listed_as(c.url, *c.listed_as);
    e.set_owed_sync(c.sync);
    e.change_owed = c.change_owed;
    if (c.kept) kept.push_back(c.url);
    if (c.owed_returned) owed.push_back(c.url);
  }
  const ListedUrls::Set listed = {PAGE, SOAP_ENTRY, soap_gone, moved};

  EXPECT_THAT(memory.keep_only(listed), UnorderedElementsAreArray(owed));
  EXPECT_EQ(memory.size(), kept.size());
  for (const std::string& url : kept) {
    const auto [entry, made] = memory.find_or_make(url);
    EXPECT_FALSE(made) << url;
    EXPECT_TRUE(listed.contains(entry.listed_as(url))) << url;
    EXPECT_EQ(memory.rc(entry), "200") << url;
  }
}

// Texts that no entry names any more are dropped once there are many, and
// their numbers reused, without touching the texts that entries still name.
TEST(RcMemoryTest, TextsNoEntryNamesAreDropped) {
  constexpr int URLS = 3000;
  RcMemory memory;
  std::vector<std::string> listed_urls;
  for (int i = 0; i < URLS; ++i) {
    RcMemory::Entry& e = memory.find_or_make(url_of(i)).first;
    e.set_listed_as(url_of(i), url_of(i));
    e.set_owed_sync(RcMemory::OwedSync::kAgrees);
    memory.set_rc(e, "rc" + std::to_string(i));
    memory.set_announced_rc(e, "announced" + std::to_string(i % 7));
    if (i % 10 == 0) listed_urls.push_back(url_of(i));
  }
  ASSERT_EQ(memory.texts_held(), URLS + 7u);

  EXPECT_TRUE(memory.keep_only(ListedUrls::Set(listed_urls)).empty());
  EXPECT_EQ(memory.texts_held(), URLS / 10 + 7u);

  // New texts take the numbers given back.
  for (int i = URLS; i < 2 * URLS; ++i) {
    RcMemory::Entry& e = memory.find_or_make(url_of(i)).first;
    e.set_listed_as(url_of(i), url_of(i));
    memory.set_rc(e, "new" + std::to_string(i));
    listed_urls.push_back(url_of(i));
  }
  const ListedUrls::Set listed(listed_urls);
  for (int i = 0; i < 2 * URLS; ++i) {
    if (!listed.contains(url_of(i))) continue;
    const RcMemory::Entry& e = memory.find_or_make(url_of(i)).first;
    EXPECT_EQ(memory.rc(e), (i < URLS ? "rc" : "new") + std::to_string(i));
    const std::string* announced = memory.announced_rc(e);
    if (i < URLS) {
      ASSERT_NE(announced, nullptr);
      EXPECT_EQ(*announced, "announced" + std::to_string(i % 7));
    } else {
      EXPECT_EQ(announced, nullptr);
    }
  }
  EXPECT_EQ(memory.texts_held(), URLS / 10 + 7u + URLS);
}

}  // namespace
}  // namespace corvaned

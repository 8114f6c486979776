/*
 * Checks the in-memory document database that the programme tests run against. Watch calls return
 * streams that a StreamRecorder listens to, and snapshots reach the recorder only when the
 * TestLoop runs. The tests pin down that a listener first gets the current state and then one
 * snapshot per real change, and that queries list documents sorted by id within their own
 * collection. They also check that bad paths and id lists throw at the call, and how injected
 * failures, held listeners and cancellation behave.
 */
#include "support/fake_document_database.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/stream_recorder.h"
#include "support/test_loop.h"

namespace tevano::testing {
namespace {

// Collects document ids in snapshot order, so the query tests can compare listings directly.
std::vector<std::string> idsOf(const QuerySnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& document : snapshot.documents) ids.push_back(document.id);
  return ids;
}

TEST(FakeDocumentDatabase, DocumentListenerDeliversCurrentStateThenEachChange) {
  TestLoop loop;
  FakeDocumentDatabase db;
  const DocumentPath path{"users", "u", "branches", "b"};
  StreamRecorder<DocumentSnapshot> recorder(db.watchDocument(path));
  // The first run delivers the initial snapshot of the document, which does not exist yet.
  loop.runUntilIdle();
  db.set(path, Json{{"planId", "p"}});
  loop.runUntilIdle();
  db.set(path, Json{{"planId", "p"}});  // same data: nothing
  // Changes made between two runs are not merged: the merge and the removal each add one snapshot,
  // so the recorder ends with four (missing, set, merged and removed).
  db.merge(path, Json{{"isActive", false}});
  // A sibling document in the same collection does not reach this listener.
  db.set({"users", "u", "branches", "other"}, Json::object());
  db.remove(path);
  loop.runUntilIdle();

  ASSERT_EQ(recorder.values().size(), 4u);
  EXPECT_FALSE(recorder.values()[0].exists);
  EXPECT_EQ(recorder.values()[0].id, "b");
  EXPECT_EQ(recorder.values()[1].data, (Json{{"planId", "p"}}));
  EXPECT_EQ(recorder.values()[2].data, (Json{{"planId", "p"}, {"isActive", false}}));
  EXPECT_FALSE(recorder.values()[3].exists);
  // Removing the document leaves its listener open.
  EXPECT_EQ(db.openListeners(path), 1u);
}

TEST(FakeDocumentDatabase, QueriesListTheirDocumentsByIdAndSeeOnlyTheirOwn) {
  TestLoop loop;
  FakeDocumentDatabase db;
  db.set({"songs", "c"}, Json::object());
  db.set({"songs", "a"}, Json::object());
  db.set({"songs", "a", "parts", "x"}, Json::object());  // a subcollection is not listed
  // "songsx" shares a prefix with "songs" but is another collection, so neither query lists it.
  db.set({"songsx", "z"}, Json::object());
  StreamRecorder<QuerySnapshot> all(db.watchCollection({"songs"}));
  // The id list keeps its duplicate; b does not exist yet, so the first snapshot holds only c.
  StreamRecorder<QuerySnapshot> some(db.watchDocumentsWithIds({"songs"}, {"c", "b", "c"}));
  loop.runUntilIdle();
  db.set({"songs", "b"}, Json::object());
  db.set({"songs", "d"}, Json::object());  // outside the id list
  loop.runUntilIdle();

  // Three snapshots: the initial listing, then one after b and one after d, each sorted by id.
  ASSERT_EQ(all.values().size(), 3u);
  EXPECT_EQ(idsOf(all.values()[0]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(idsOf(all.values()[2]), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(some.values().size(), 2u);
  EXPECT_EQ(idsOf(some.values()[0]), (std::vector<std::string>{"c"}));
  EXPECT_EQ(idsOf(some.values()[1]), (std::vector<std::string>{"b", "c"}));
  // The fake keeps each id query as it was requested, duplicate included.
  EXPECT_EQ(db.openIdQueries({"songs"}), (std::vector<std::vector<std::string>>{{"c", "b", "c"}}));
}

TEST(FakeDocumentDatabase, RefusesInvalidPathsAndOversizedIdListsAtOnce) {
  FakeDocumentDatabase db;
  // Each call throws at once, with no loop running, for an empty path segment, a document path of
  // odd length, a collection path of even length, an empty id list, an empty id, or more than
  // thirty ids; exactly thirty is allowed.
  EXPECT_THROW(db.watchDocument({"users", "", "branches", "b"}), std::invalid_argument);
  EXPECT_THROW(db.watchDocument({"users"}), std::invalid_argument);
  EXPECT_THROW(db.watchCollection({"users", "u"}), std::invalid_argument);
  EXPECT_THROW(db.watchDocumentsWithIds({"songs"}, {}), std::invalid_argument);
  EXPECT_THROW(db.watchDocumentsWithIds({"songs"}, {"a", ""}), std::invalid_argument);
  EXPECT_THROW(db.watchDocumentsWithIds({"songs"}, std::vector<std::string>(31, "s")),
               std::invalid_argument);
  EXPECT_NO_THROW(db.watchDocumentsWithIds({"songs"}, std::vector<std::string>(30, "s")));
  EXPECT_EQ(db.listensOpened(), 0u);  // nothing is opened before a listen
}

TEST(FakeDocumentDatabase, InjectedFailures) {
  TestLoop loop;
  FakeDocumentDatabase db;
  const DocumentPath path{"users", "u", "plans", "p"};
  // The injected failure applies to the next listen only; in order strings v is a value, e an
  // error and d done.
  db.failNextListen(path, "permission-denied");
  StreamRecorder<DocumentSnapshot> refused(db.watchDocument(path));
  StreamRecorder<DocumentSnapshot> kept(db.watchDocument(path));
  StreamRecorder<DocumentSnapshot> ended(db.watchDocument(path));
  loop.runUntilIdle();
  EXPECT_EQ(refused.order(), "ed");
  EXPECT_EQ(refused.errors(), (std::vector<std::string>{"permission-denied"}));
  // The refused listen is not left open, so only the two later listeners count.
  EXPECT_EQ(db.openListeners(path), 2u);

  // Without the ending flag the error is delivered but the listener stays open, so the later set
  // still arrives after it.
  db.failListeners(path, "unavailable");
  loop.runUntilIdle();
  db.set(path, Json::object());
  loop.runUntilIdle();
  EXPECT_EQ(kept.order(), "vev");

  db.failListeners(path, "aborted", true);
  loop.runUntilIdle();
  EXPECT_EQ(ended.order(), "veved");
  EXPECT_EQ(db.openListeners(), 0u);
  // The refused listen is not counted among opened listens.
  EXPECT_EQ(db.listensOpened(), 2u);
}

TEST(FakeDocumentDatabase, HeldListenersDeliverTheStateOfTheirRelease) {
  TestLoop loop;
  FakeDocumentDatabase db;
  const DocumentPath path{"users", "u", "playlists", "l"};
  // A held listener sends nothing, not even its initial snapshot, until it is released.
  db.holdListeners(path);
  StreamRecorder<DocumentSnapshot> recorder(db.watchDocument(path));
  db.set(path, Json{{"n", 1}});
  loop.runUntilIdle();
  EXPECT_TRUE(recorder.values().empty());
  db.releaseListeners(path);
  loop.runUntilIdle();
  // Release sends a single snapshot of the data at that moment, not the missing state followed by
  // the change.
  ASSERT_EQ(recorder.values().size(), 1u);
  EXPECT_EQ(recorder.values()[0].data, (Json{{"n", 1}}));
}

TEST(FakeDocumentDatabase, CancellingRemovesTheListener) {
  TestLoop loop;
  FakeDocumentDatabase db;
  StreamRecorder<QuerySnapshot> recorder(db.watchCollection({"songs"}));
  loop.runUntilIdle();
  EXPECT_EQ(db.openListeners({"songs"}), 1u);
  auto cancelled = recorder.cancel();
  loop.runUntilIdle();
  // Cancelling closes the listener, so the later write adds nothing to the one initial value.
  EXPECT_TRUE(cancelled.done());
  EXPECT_EQ(db.openListeners(), 0u);
  db.set({"songs", "a"}, Json::object());
  loop.runUntilIdle();
  EXPECT_EQ(recorder.values().size(), 1u);
}

}  // namespace
}  // namespace tevano::testing

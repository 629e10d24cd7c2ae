// Route tables: duplicates, longest prefix across a chain, the cache and its
// bound, deletion with cache purge, export order.
#include <Quadnet/Ip4Impl.h>

#include <vector>

#include "QuadnetFixture.h"

namespace {

// Fixture that gives each test a fresh route table and drives the routing functions directly, with
// no child configured and no packets sent. Tests add routes, then check what a lookup picks, what
// stays in the cache buckets and what an export lists. Lookups hand out counted references to
// cache entries, so each one obtained has to be released again; NextHop does this for tests that
// need only the address.
class RouteTest : public QuadnetTest {
 protected:
  void SetUp() override {
    QuadnetTest::SetUp();
    Table = RouteTableCreate();
    ASSERT_NE(Table, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so Table can still be null
    // here.
    if (Table != nullptr) {
      RouteTableRelease(Table);
    }
    QuadnetTest::TearDown();
  }

  // The next hop RouteLookup picks, or 0 when there is no route.
  UINT32 NextHop(ROUTE_TABLE *From, UINT32 Destination, UINT32 Source = Ip(192, 168, 1, 2)) {
    // A successful lookup also leaves its answer in the table's cache, so calling this helper
    // changes the state that later checks see.
    ROUTE_CACHE_ENTRY *Entry = RouteLookup(From, Destination, Source);
    if (Entry == nullptr) {
      return 0;
    }
    // Copied out before the release, since the entry may not be touched once the reference is
    // given back.
    UINT32 Hop = Entry->NextHop;
    RouteCacheEntryRelease(Entry);
    return Hop;
  }

  // Counts by walking the list directly, which neither takes references nor changes the order of
  // use.
  static UINTN BucketSize(ROUTE_TABLE *T, UINT32 Bucket) {
    UINTN Count = 0;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &T->Cache[Bucket]) { Count++; }
    return Count;
  }

  ROUTE_TABLE *Table = nullptr;
};

TEST_F(RouteTest, DuplicatesAreTheSameNetworkAndNextHop) {
  struct Case {
    UINT32 Destination, Mask, Gateway;
    EFI_STATUS Expected;
  } Cases[] = {
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0, EFI_SUCCESS},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0, EFI_ACCESS_DENIED},
      {Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), 0, EFI_ACCESS_DENIED},  // same network, not masked on store
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1), EFI_SUCCESS},
      {Ip(10, 0, 0, 0), Ip(255, 255, 0, 0), 0, EFI_SUCCESS},  // another prefix length
  };
  // The rows run in order against one table, so each expected status depends on the rows before
  // it.
  for (const Case &C : Cases) {
    EXPECT_EQ(RouteAdd(Table, C.Destination, C.Mask, C.Gateway), C.Expected) << std::hex << C.Destination;
  }
  EXPECT_EQ(Table->RouteCount, 3u);
  // Two next hops for one network: the one added last wins.
  EXPECT_EQ(NextHop(Table, Ip(10, 200, 0, 1)), Ip(10, 0, 0, 1));
}

TEST_F(RouteTest, LongestPrefixAndDirectRoutes) {
  ASSERT_EQ(RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Table, Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(192, 168, 1, 7)), Ip(192, 168, 1, 7));
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), Ip(192, 168, 1, 1));

  ROUTE_TABLE *Empty = RouteTableCreate();
  ASSERT_NE(Empty, nullptr);
  EXPECT_EQ(RouteLookup(Empty, Ip(8, 8, 8, 8), 0), nullptr);
  RouteTableRelease(Empty);
}

TEST_F(RouteTest, ChainedTableLosesAtEqualOrShorterPrefix) {
  ROUTE_TABLE *Child = RouteTableCreate();
  ASSERT_NE(Child, nullptr);
  // Linked by hand; Table still belongs to the fixture and is released in TearDown, so this test
  // releases only Child.
  Child->Next = Table;
  ASSERT_EQ(RouteAdd(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(10, 1, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Table, Ip(10, 2, 3, 0), Ip(255, 255, 255, 0), Ip(10, 2, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Table, Ip(10, 3, 3, 0), Ip(255, 255, 255, 0), Ip(10, 3, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Child, Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), Ip(10, 1, 2, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Child, Ip(10, 3, 3, 0), Ip(255, 255, 255, 0), Ip(10, 3, 3, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Child, Ip(10, 2, 0, 0), Ip(255, 255, 0, 0), Ip(10, 2, 2, 1)), EFI_SUCCESS);

  EXPECT_EQ(NextHop(Child, Ip(10, 1, 2, 9)), Ip(10, 1, 2, 1));  // child /24 over default /16
  EXPECT_EQ(NextHop(Child, Ip(10, 1, 9, 9)), Ip(10, 1, 0, 1));  // only the default matches
  EXPECT_EQ(NextHop(Child, Ip(10, 3, 3, 9)), Ip(10, 3, 3, 1));  // equal length: the child's
  EXPECT_EQ(NextHop(Child, Ip(10, 2, 3, 9)), Ip(10, 2, 0, 1));  // default /24 over child /16
  // The chained table's own cache is not filled by the child's lookups.
  for (UINT32 B = 0; B < IP4_ROUTE_CACHE_HASH; B++) {
    EXPECT_EQ(BucketSize(Table, B), 0u);
  }
  RouteTableRelease(Child);
}

TEST_F(RouteTest, CacheAnswersUntilTheRouteIsDeleted) {
  ASSERT_EQ(RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Table, Ip(172, 16, 0, 0), Ip(255, 255, 0, 0), Ip(192, 168, 1, 16)), EFI_SUCCESS);
  UINT32 Dst = Ip(172, 16, 5, 5);
  UINT32 Src = Ip(192, 168, 1, 2);
  ROUTE_CACHE_ENTRY *First = RouteLookup(Table, Dst, Src);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->NextHop, Ip(192, 168, 1, 16));
  ROUTE_CACHE_ENTRY *Again = RouteLookup(Table, Dst, Src);
  EXPECT_EQ(Again, First);
  EXPECT_EQ(First->RefCnt, 3);  // the cache and the two callers
  RouteCacheEntryRelease(Again);

  // A route added later does not change a cached answer.
  ASSERT_EQ(RouteAdd(Table, Ip(172, 16, 5, 0), Ip(255, 255, 255, 0), Ip(192, 168, 1, 99)), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Dst, Src), Ip(192, 168, 1, 16));

  // Deleting the route the answer came from purges it; the caller's
  // reference keeps its copy alive.
  EXPECT_EQ(RouteDelete(Table, Ip(172, 16, 0, 0), Ip(255, 255, 0, 0), Ip(192, 168, 1, 1)), EFI_NOT_FOUND);
  ASSERT_EQ(RouteDelete(Table, Ip(172, 16, 9, 9), Ip(255, 255, 0, 0), Ip(192, 168, 1, 16)), EFI_SUCCESS);
  // Releasing Again left two references, the cache's and First; the purge dropped the cache's.
  EXPECT_EQ(First->RefCnt, 1);
  EXPECT_EQ(RouteCacheFind(Table, Dst, Src), nullptr);
  RouteCacheEntryRelease(First);
  // With the cached answer gone, the lookup walks the routes again and now finds the /24 added
  // later.
  EXPECT_EQ(NextHop(Table, Dst, Src), Ip(192, 168, 1, 99));
  EXPECT_EQ(Table->RouteCount, 2u);
}

TEST_F(RouteTest, FullBucketDropsTheLeastRecentlyUsed) {
  ASSERT_EQ(RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  // Destinations that are multiples of 31 with source 0 share bucket 0.
  auto Dst = [](UINT32 K) { return 31u * K; };
  for (UINT32 K = 1; K <= IP4_ROUTE_CACHE_MAX; K++) {
    EXPECT_NE(NextHop(Table, Dst(K), 0), 0u);
  }
  EXPECT_EQ(BucketSize(Table, 0), 63u);
  EXPECT_NE(NextHop(Table, Dst(1), 0), 0u);  // a hit: 1 is now the most recent
  EXPECT_NE(NextHop(Table, Dst(64), 0), 0u);
  EXPECT_EQ(BucketSize(Table, 0), 63u);
  ROUTE_CACHE_ENTRY *Kept = RouteCacheFind(Table, Dst(1), 0);
  EXPECT_NE(Kept, nullptr);
  // RouteCacheFind hands out a reference just as RouteLookup does.
  RouteCacheEntryRelease(Kept);
  // With 1 refreshed, 2 is the least recently used, so it is the entry that made room while the
  // size stayed at 63.
  EXPECT_EQ(RouteCacheFind(Table, Dst(2), 0), nullptr);
}

TEST_F(RouteTest, AllocationFailuresLeaveTheTableUnchanged) {
  FailPoolAfter(0);
  EXPECT_EQ(RouteTableCreate(), nullptr);
  EXPECT_EQ(RouteAdd(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table->RouteCount, 0u);
  StopFailing();
  ASSERT_EQ(RouteAdd(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  FailPoolAfter(0);
  // The default route matches, so null here means the cache entry could not be allocated, not that
  // there is no route.
  EXPECT_EQ(RouteLookup(Table, Ip(1, 2, 3, 4), 0), nullptr);
  StopFailing();
  // The same lookup succeeds once memory is back, so the failure was not remembered as an answer.
  EXPECT_EQ(NextHop(Table, Ip(1, 2, 3, 4), 0), Ip(10, 0, 0, 1));
}

TEST_F(RouteTest, ExportIsLongestFirstChildBeforeChainMasked) {
  ROUTE_TABLE *Child = RouteTableCreate();
  ASSERT_NE(Child, nullptr);
  Child->Next = Table;
  ASSERT_EQ(RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Table, Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  // Stored with host bits set; the export has to show it as 10.1.2.0.
  ASSERT_EQ(RouteAdd(Child, Ip(10, 1, 2, 77), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Child, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 5)), EFI_SUCCESS);

  // Zeroed, so the first export starts with no earlier array to replace.
  IP4_CHILD_INSTANCE Instance{};
  Instance.RouteTable = Child;
  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  ASSERT_EQ(Instance.ExportedRouteCount, 4u);
  // Prefix length decides first, across both tables: the chained /24 comes before the child's /8.
  // Only between the two /24 routes does the child's come first.
  struct Row {
    UINT32 Subnet, Mask, Gateway;
  } Expected[] = {
      {Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), 0},
      {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), 0},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 5)},
      {0, 0, Ip(192, 168, 1, 1)},
  };
  for (UINT32 I = 0; I < 4; I++) {
    EXPECT_EQ(Ip4AddressToHost(Instance.ExportedRoutes[I].SubnetAddress), Expected[I].Subnet) << I;
    EXPECT_EQ(Ip4AddressToHost(Instance.ExportedRoutes[I].SubnetMask), Expected[I].Mask) << I;
    EXPECT_EQ(Ip4AddressToHost(Instance.ExportedRoutes[I].GatewayAddress), Expected[I].Gateway) << I;
  }
  // A second export replaces the first; an empty table exports nothing.
  ASSERT_EQ(RouteDelete(Child, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 5)), EFI_SUCCESS);
  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.ExportedRouteCount, 3u);
  // Unlinking takes the two routes of Table out of the export, so deleting the child's last route
  // leaves nothing to list.
  Child->Next = nullptr;
  ASSERT_EQ(RouteDelete(Child, Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.ExportedRouteCount, 0u);
  // The empty export also dropped the previous array, so Instance holds nothing to free when the
  // test ends.
  EXPECT_EQ(Instance.ExportedRoutes, nullptr);
  RouteTableRelease(Child);
}

}  // namespace

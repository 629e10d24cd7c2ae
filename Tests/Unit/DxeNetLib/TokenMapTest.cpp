// Token maps: arrival order under random inserts and removals, recycled
// items (no allocation per token once warm), removal during iteration.
#include "NetLibFixture.h"

#include <deque>
#include <random>

namespace {

using TokenMapTest = NetLibTest;

// Walks the links rather than reading a counter, because Map.Count covers items in use only. The
// list head is not an item, so a list whose head points to itself gives 0.
UINTN RecycledCount(TOKEN_MAP &Map) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link = Map.Recycled.ForwardLink; Link != &Map.Recycled; Link = Link->ForwardLink) Count++;
  return Count;
}

// Gets the keys through TokenMapIterate, so the result is in iteration order and repeats a key
// that is stored twice. The callback captures nothing, since it has to convert to a plain function
// pointer; the vector travels through Arg instead.
std::vector<VOID *> Keys(TOKEN_MAP &Map) {
  std::vector<VOID *> Result;
  TokenMapIterate(
      &Map,
      [](TOKEN_MAP *, TOKEN_MAP_ITEM *Item, VOID *Arg) -> EFI_STATUS {
        static_cast<std::vector<VOID *> *>(Arg)->push_back(Item->Key);
        return EFI_SUCCESS;
      },
      &Result);
  return Result;
}

// Makes distinct fake pointers that are compared but not dereferenced here: 0 gives 0x1000, 1
// gives 0x1010.
VOID *Token(UINTN Number) { return reinterpret_cast<VOID *>(0x1000 + Number * 16); }

TEST_F(TokenMapTest, KeepsArrivalOrderAgainstAQueueModel) {
  TOKEN_MAP Map;
  TokenMapInit(&Map);
  std::deque<VOID *> Model;
  // The fixed seed makes each run draw the same steps, so a failure can be repeated.
  std::mt19937 Random(5);
  UINTN Next = 0;
  for (int Step = 0; Step < 3000; Step++) {
    // Half of the draws insert and half remove, so the map keeps shrinking as well as growing, and
    // a removal drawn while the model is empty is skipped.
    switch (Random() % 4) {
      case 0:
      case 1: {
        // Next only goes up, so no key occurs twice. The lookup by key further down depends on
        // this to reach exactly the item at Index.
        VOID *Key = Token(Next++);
        ASSERT_EQ(TokenMapInsertTail(&Map, Key, Key), EFI_SUCCESS);
        Model.push_back(Key);
        break;
      }
      case 2:
        if (!Model.empty()) {
          VOID *Value = nullptr;
          ASSERT_EQ(TokenMapRemoveHead(&Map, &Value), Model.front()) << "the oldest comes first";
          EXPECT_EQ(Value, Model.front());
          Model.pop_front();
        }
        break;
      default:
        if (!Model.empty()) {
          size_t Index = Random() % Model.size();
          TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Map, Model[Index]);
          ASSERT_NE(Item, nullptr);
          EXPECT_TRUE(NetItemInMap(&Map, Item));
          EXPECT_EQ(TokenMapRemoveItem(&Map, Item, nullptr), Model[Index]);
          // Item may still be passed after its removal because a removed item moves to the spare
          // list instead of being freed.
          EXPECT_FALSE(NetItemInMap(&Map, Item));
          Model.erase(Model.begin() + static_cast<std::ptrdiff_t>(Index));
        }
        break;
    }
    ASSERT_EQ(Map.Count, Model.size());
    ASSERT_EQ(TokenMapIsEmpty(&Map), Model.empty() ? TRUE : FALSE);
    // A full comparison walks the whole map, so it runs on every 50th step; the count and
    // emptiness are checked on each one.
    if (Step % 50 == 0) {
      ASSERT_EQ(Keys(Map), std::vector<VOID *>(Model.begin(), Model.end()));
    }
  }
  TokenMapClean(&Map);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(IsListEmpty(&Map.Used) && IsListEmpty(&Map.Recycled));
}

TEST_F(TokenMapTest, ItemsAreRecycledInBatches) {
  TOKEN_MAP Map;
  TokenMapInit(&Map);
  ASSERT_EQ(TokenMapInsertTail(&Map, Token(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 1u);
  // The first insert finds no spare item and takes a batch of 64: one goes into use and 63 stay
  // spare. Each item is its own pool allocation, hence 64 in use below.
  EXPECT_EQ(RecycledCount(Map), 63u);
  EXPECT_EQ(PoolInUse(), 64u);

  TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Map, Token(0));
  TokenMapRemoveItem(&Map, Item, nullptr);
  ASSERT_EQ(TokenMapInsertTail(&Map, Token(1), nullptr), EFI_SUCCESS);
  EXPECT_EQ(TokenMapFindKey(&Map, Token(1)), Item) << "the removed item is reused first";

  // Warm: up to 64 outstanding tokens never allocate again.
  for (int Round = 0; Round < 500; Round++) {
    while (Map.Count < 64) ASSERT_EQ(TokenMapInsertTail(&Map, Token(Map.Count), nullptr), EFI_SUCCESS);
    while (Map.Count > static_cast<UINTN>(Round % 7)) TokenMapRemoveHead(&Map, nullptr);
  }
  // Every round fills to 64 and drains to between 0 and 6, so the first batch covers the peak.
  EXPECT_EQ(PoolInUse(), 64u);

  while (Map.Count < 3) TokenMapInsertTail(&Map, Token(Map.Count), nullptr);
  while (Map.Count > 3) TokenMapRemoveHead(&Map, nullptr);
  // The last round is 499, and 499 % 7 leaves 2 tokens. The loops above bring that to 3, so 64 - 3
  // = 61 items are spare.
  EXPECT_EQ(RecycledCount(Map), 61u);
  TokenMapClean(&Map);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_EQ(PoolInUse(), 0u) << "clean frees used and spare items";

  TokenMapInit(&Map);
  while (Map.Count < 65) ASSERT_EQ(TokenMapInsertTail(&Map, Token(Map.Count), nullptr), EFI_SUCCESS);
  EXPECT_EQ(PoolInUse(), 128u) << "the 65th token takes a second batch";
  TokenMapClean(&Map);
}

TEST_F(TokenMapTest, ABatchStopsAtTheFirstFailedAllocation) {
  TOKEN_MAP Map;
  TokenMapInit(&Map);
  FailPoolAfter(0);
  EXPECT_EQ(TokenMapInsertTail(&Map, Token(0), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(TokenMapIsEmpty(&Map));
  // Three allocations succeed and the fourth fails, so the first insert gets a short batch of 3
  // and still succeeds. The next two use its spares; the fourth needs a new batch, whose first
  // allocation fails.
  FailPoolAfter(3);
  for (UINTN Index = 0; Index < 3; Index++) EXPECT_EQ(TokenMapInsertTail(&Map, Token(Index), nullptr), EFI_SUCCESS);
  EXPECT_EQ(TokenMapInsertTail(&Map, Token(3), nullptr), EFI_OUT_OF_RESOURCES);
  StopFailing();
  EXPECT_EQ(Keys(Map), (std::vector<VOID *>{Token(0), Token(1), Token(2)})) << "a failed insert changes nothing";
  TokenMapClean(&Map);
}

TEST_F(TokenMapTest, IterationToleratesRemovingTheVisitedItemAndStopsAtAnError) {
  TOKEN_MAP Map;
  TokenMapInit(&Map);
  int Calls = 0;
  auto Count = [](TOKEN_MAP *, TOKEN_MAP_ITEM *, VOID *Arg) -> EFI_STATUS {
    ++*static_cast<int *>(Arg);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(TokenMapIterate(&Map, Count, &Calls), EFI_SUCCESS);
  EXPECT_EQ(Calls, 0);

  for (UINTN Index = 0; Index < 10; Index++) TokenMapInsertTail(&Map, Token(Index), reinterpret_cast<VOID *>(Index));
  // The key inserted twice: finding it gives the earlier item.
  TokenMapInsertTail(&Map, Token(4), reinterpret_cast<VOID *>(99));
  // Token(4) is now stored with the values 4 and 99, so the value tells which of the two was
  // found.
  EXPECT_EQ(TokenMapFindKey(&Map, Token(4))->Value, reinterpret_cast<VOID *>(4));

  struct VISIT {
    std::vector<VOID *> Seen;
  } Visit;
  // Decides by value, not key, so of the two Token(4) items the one holding 99 goes and the one
  // holding 4 stays. Removal relinks the item into another list, so the walk must not depend on
  // its links after the callback.
  auto RemoveOdd = [](TOKEN_MAP *M, TOKEN_MAP_ITEM *Item, VOID *Arg) -> EFI_STATUS {
    static_cast<VISIT *>(Arg)->Seen.push_back(Item->Key);
    if (reinterpret_cast<UINTN>(Item->Value) % 2 == 1) TokenMapRemoveItem(M, Item, nullptr);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(TokenMapIterate(&Map, RemoveOdd, &Visit), EFI_SUCCESS);
  EXPECT_EQ(Visit.Seen.size(), 11u) << "every item is visited once";
  EXPECT_EQ(Keys(Map), (std::vector<VOID *>{Token(0), Token(2), Token(4), Token(6), Token(8)}));

  // Removing every item as it is visited empties the map in one walk.
  auto RemoveAll = [](TOKEN_MAP *M, TOKEN_MAP_ITEM *Item, VOID *) -> EFI_STATUS {
    TokenMapRemoveItem(M, Item, nullptr);
    return EFI_SUCCESS;
  };
  TOKEN_MAP Copy;
  TokenMapInit(&Copy);
  // Fills a second map so that Map keeps its five items for the early stop below.
  for (VOID *Key : Keys(Map)) TokenMapInsertTail(&Copy, Key, nullptr);
  EXPECT_EQ(TokenMapIterate(&Copy, RemoveAll, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(TokenMapIsEmpty(&Copy));
  TokenMapClean(&Copy);

  Calls = 0;
  auto StopAtThird = [](TOKEN_MAP *, TOKEN_MAP_ITEM *, VOID *Arg) -> EFI_STATUS {
    // Counts before comparing, so the third call itself returns the error, with two items still
    // ahead.
    return ++*static_cast<int *>(Arg) == 3 ? EFI_ABORTED : EFI_SUCCESS;
  };
  EXPECT_EQ(TokenMapIterate(&Map, StopAtThird, &Calls), EFI_ABORTED);
  EXPECT_EQ(Calls, 3) << "the rest is not visited";
  TokenMapClean(&Map);
}

}  // namespace

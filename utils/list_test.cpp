/*
 * Checks the circular list and the hash-bucket list by linking small numbered records and
 * comparing the order of their values with the expected one. The two values() walkers do most of
 * the work: besides collecting the numbers they verify each backward link, so a comparison of
 * contents also tests the structure. Fixtures give each test freshly emptied heads and a fixed
 * pool of records whose value equals their index. Tests that leave a list deliberately
 * inconsistent, or look at a node after its removal, compare raw pointers instead of walking.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libutils.h"

namespace {

/* Records embed their link as the first member, as the library's users do. */
struct item {
	list_link link;
	int value;
};

struct hitem {
	hlist_link link;
	int value;
};

// The cast holds only while link sits at offset 0 of the record. It must not be given a bare head,
// which has no value behind it.
int value_of(const list_link *l) { return reinterpret_cast<const item *>(l)->value; }
int value_of(const hlist_link *l) { return reinterpret_cast<const hitem *>(l)->value; }

/* The values front to back; fails the test if the backward links do not
 * mirror the forward ones. */
std::vector<int> values(const list_link *head)
{
	std::vector<int> out;
	// Trails p by one node, starting at the head because the first element's prev must point
	// there.
	const list_link *prev = head;
	for (const list_link *p = head->next; p != head; prev = p, p = p->next) {
		EXPECT_EQ(p->prev, prev) << "broken prev link at " << value_of(p);
		out.push_back(value_of(p));
		// The fixture owns eight records, so a longer walk means a cycle that bypasses the head;
		// without the limit the test would hang.
		if (out.size() > 100) {
			ADD_FAILURE() << "list does not close";
			break;
		}
	}
	// For an empty list prev is still the head, so this also checks that an empty head points back
	// at itself.
	EXPECT_EQ(head->prev, prev) << "head->prev is not the last element";
	return out;
}

std::vector<int> values(const hlist_bucket *bucket)
{
	std::vector<int> out;
	// Address of the pointer that led to p: the bucket's first to begin with, then the next field
	// of each node passed.
	hlist_link *const *back = &bucket->first;
	for (const hlist_link *p = bucket->first; p; p = p->next) {
		EXPECT_EQ(p->back_link, back) << "broken back_link at " << value_of(p);
		back = &p->next;
		out.push_back(value_of(p));
	}
	return out;
}

using V = std::vector<int>;

class ListTest : public ::testing::Test {
protected:
	// Only the heads are initialised. The records' links stay indeterminate until a test adds
	// them, so a test must not read them earlier.
	void SetUp() override
	{
		INIT_LIST_HEAD(&head);
		INIT_LIST_HEAD(&other);
		for (int i = 0; i < 8; i++)
			items[i].value = i;
	}
	/* head holds items[first .. first + n - 1] in order. */
	void fill(list_link *h, int first, int n)
	{
		// first + n must not exceed 8, the size of the pool.
		for (int i = first; i < first + n; i++)
			list_add_tail(&items[i].link, h);
	}
	list_link *node(int i) { return &items[i].link; }

	list_link head, other;
	item items[8];
};

TEST_F(ListTest, AddPutsFirstAndAddTailPutsLast)
{
	list_add(node(1), &head);
	list_add(node(0), &head);
	list_add_tail(node(2), &head);
	EXPECT_EQ(values(&head), (V{0, 1, 2}));
}

TEST_F(ListTest, SingleElementLinksBothWaysToHead)
{
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(list_empty_careful(&head));
	EXPECT_FALSE(list_is_singular(&head));

	list_add(node(0), &head);
	EXPECT_EQ(node(0)->next, &head);
	EXPECT_EQ(node(0)->prev, &head);
	EXPECT_FALSE(list_empty(&head));
	EXPECT_TRUE(list_is_singular(&head));
	EXPECT_TRUE(list_is_last(node(0), &head));

	list_add_tail(node(1), &head);
	EXPECT_FALSE(list_is_singular(&head));
	EXPECT_FALSE(list_is_last(node(0), &head));
	EXPECT_TRUE(list_is_last(node(1), &head));
}

TEST_F(ListTest, DelUnlinksAndPoisons)
{
	fill(&head, 0, 3);
	list_del(node(1));
	EXPECT_EQ(values(&head), (V{0, 2}));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(node(1)->next), 0x00100100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(node(1)->prev), 0x00200200u);
}

TEST_F(ListTest, DelInitLeavesAnEmptyHeadWithoutPoison)
{
	fill(&head, 0, 3);
	list_del_init(node(2));
	EXPECT_EQ(values(&head), (V{0, 1}));
	// A node removed this way points at itself, so it passes for an empty head and can be deleted
	// again or reused.
	EXPECT_TRUE(list_empty(node(2)));
	EXPECT_TRUE(list_empty_careful(node(2)));
}

TEST_F(ListTest, SafeWalkDeletesAsItGoes)
{
	fill(&head, 0, 5);
	list_link *pos, *n;
	list_for_each_safe(pos, n, &head)
	{
		// The walk has already saved the successor in n, so poisoning pos does no harm; the plain
		// walk would step to the poison address after deleting 0.
		if (value_of(pos) % 2 == 0)
			list_del(pos);
	}
	EXPECT_EQ(values(&head), (V{1, 3}));
}

TEST_F(ListTest, ReplaceTakesThePlaceAndLeavesOldLinks)
{
	fill(&head, 0, 3);
	list_replace(node(1), node(5));
	EXPECT_EQ(values(&head), (V{0, 5, 2}));
	// The replaced node is off the list, yet its own links still name its former neighbours.
	EXPECT_EQ(node(1)->next, node(2));
	EXPECT_EQ(node(1)->prev, node(0));

	list_replace_init(node(5), node(6));
	EXPECT_EQ(values(&head), (V{0, 6, 2}));
	EXPECT_TRUE(list_empty(node(5)));
}

TEST_F(ListTest, ReplaceOfTheOnlyElement)
{
	list_add(node(0), &head);
	// Both neighbours of a sole element are the head, so both of the head's links have to change.
	list_replace(node(0), node(1));
	EXPECT_EQ(values(&head), (V{1}));
}

TEST_F(ListTest, MoveAndMoveTailBetweenAndWithinLists)
{
	fill(&head, 0, 3);
	fill(&other, 3, 2);
	list_move(node(1), &other);
	EXPECT_EQ(values(&head), (V{0, 2}));
	EXPECT_EQ(values(&other), (V{1, 3, 4}));

	list_move_tail(node(0), &other);
	EXPECT_EQ(values(&head), (V{2}));
	EXPECT_EQ(values(&other), (V{1, 3, 4, 0}));

	list_move(node(0), &other); /* same list: to the front */
	EXPECT_EQ(values(&other), (V{0, 1, 3, 4}));
}

TEST_F(ListTest, EmptyCarefulSeesAHalfUpdatedHead)
{
	list_add(node(0), &head);
	head.next = &head; /* prev still points to the element */
	// The plain test reads next alone and is satisfied; the careful one also compares prev, which
	// still names the element.
	EXPECT_TRUE(list_empty(&head));
	EXPECT_FALSE(list_empty_careful(&head));
}

TEST_F(ListTest, RotateLeft)
{
	// Rotating an empty list must leave the head linked to itself.
	list_rotate_left(&head);
	EXPECT_EQ(head.next, &head);
	EXPECT_EQ(head.prev, &head);

	fill(&head, 0, 3);
	list_rotate_left(&head);
	EXPECT_EQ(values(&head), (V{1, 2, 0}));
}

// One cut: the starting state, the cut point, and the values then expected on the receiving list
// (cut) and on the source (left).
struct cut_case {
	const char *name;
	int count;    /* elements 0 .. count-1 on head */
	int entry;    /* element to cut at; -1 for head itself, 7 for a stray node */
	V cut, left;
};

class ListCutTest : public ListTest,
		    public ::testing::WithParamInterface<cut_case> {};

TEST_P(ListCutTest, CutPosition)
{
	const cut_case &c = GetParam();
	fill(&head, 0, c.count);
	// Records 5 and 6 show whether the call touched the receiving list: they remain in the cases
	// that return early and vanish in the others.
	fill(&other, 5, 2); /* former contents of list: overwritten */
	list_link *entry = c.entry < 0 ? &head : node(c.entry);

	list_cut_position(&other, &head, entry);
	EXPECT_EQ(values(&other), c.cut);
	EXPECT_EQ(values(&head), c.left);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ListCutTest,
	::testing::Values(
		cut_case{"AtFirst", 4, 0, {0}, {1, 2, 3}},
		cut_case{"InTheMiddle", 4, 2, {0, 1, 2}, {3}},
		cut_case{"AtLast", 4, 3, {0, 1, 2, 3}, {}},
		cut_case{"AtHeadInitsList", 4, -1, {}, {0, 1, 2, 3}},
		cut_case{"SingularAtItsElement", 1, 0, {0}, {}},
		cut_case{"SingularAtHead", 1, -1, {}, {0}},
		/* nothing happens: list keeps its former 5, 6 */
		cut_case{"SingularAtStrayNode", 1, 7, {5, 6}, {0}},
		cut_case{"EmptyHead", 0, -1, {5, 6}, {}}),
	[](const ::testing::TestParamInfo<cut_case> &info) {
		// GoogleTest builds the test name from this, so each name must be unique and free of
		// spaces and punctuation.
		return std::string(info.param.name);
	});

TEST_F(ListTest, SpliceInsertsAfterHeadAndKeepsSourceHead)
{
	fill(&head, 0, 2);
	fill(&other, 4, 3);
	list_splice(&other, &head);
	EXPECT_EQ(values(&head), (V{4, 5, 6, 0, 1}));
	/* the source head still points at its old first and last */
	EXPECT_EQ(other.next, node(4));
	// Since the source head still refers to nodes now on another list, it has to be initialised
	// before it is used again.
	EXPECT_EQ(other.prev, node(6));
}

TEST_F(ListTest, SpliceTailAppends)
{
	fill(&head, 0, 2);
	fill(&other, 4, 3);
	list_splice_tail(&other, &head);
	EXPECT_EQ(values(&head), (V{0, 1, 4, 5, 6}));
	EXPECT_EQ(other.next, node(4));
}

TEST_F(ListTest, SpliceInitFormsReinitializeTheSource)
{
	fill(&head, 0, 1);
	fill(&other, 4, 2);
	list_splice_init(&other, &head);
	EXPECT_EQ(values(&head), (V{4, 5, 0}));
	EXPECT_TRUE(list_empty_careful(&other));

	// Refilling the source at once works only because the splice reset its head.
	fill(&other, 6, 2);
	list_splice_tail_init(&other, &head);
	EXPECT_EQ(values(&head), (V{4, 5, 0, 6, 7}));
	EXPECT_TRUE(list_empty_careful(&other));
}

TEST_F(ListTest, SpliceOfAnEmptyListChangesNothing)
{
	fill(&head, 0, 2);
	// Without the emptiness check, each of these calls would link the source's head into the
	// target as an element.
	list_splice(&other, &head);
	list_splice_tail(&other, &head);
	list_splice_init(&other, &head);
	list_splice_tail_init(&other, &head);
	EXPECT_EQ(values(&head), (V{0, 1}));
	EXPECT_TRUE(list_empty_careful(&other));
}

/*
 * Insertion writes next->prev, node->next, node->prev, prev->next in this
 * order.  Re-adding the first element aliases node and next, which makes
 * the order visible in the result.
 */
TEST_F(ListTest, InsertionWriteOrder)
{
	fill(&head, 0, 2);
	// Here next is node 0 itself. The first write makes its prev point to itself and the third
	// replaces that with the head; in the opposite order prev would stay self-linked. Its next now
	// loops on itself, so values() would never get back to the head and the links are compared
	// directly.
	list_add(node(0), &head);
	EXPECT_EQ(head.next, node(0));
	EXPECT_EQ(node(0)->next, node(0));
	EXPECT_EQ(node(0)->prev, &head);
	EXPECT_EQ(node(1)->prev, node(0));
}

class HlistTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		bucket.first = nullptr;
		other.first = nullptr;
		for (int i = 0; i < 6; i++) {
			INIT_HLIST_NODE(&items[i].link);
			items[i].value = i;
		}
	}
	hlist_link *node(int i) { return &items[i].link; }

	hlist_bucket bucket, other;
	hitem items[6];
};

TEST_F(HlistTest, AddHeadBeforeAndAfter)
{
	EXPECT_TRUE(hlist_empty(&bucket));
	hlist_add_head(node(2), &bucket);
	hlist_add_head(node(0), &bucket);
	EXPECT_FALSE(hlist_empty(&bucket));
	EXPECT_EQ(values(&bucket), (V{0, 2}));

	hlist_add_before(node(1), node(2));
	EXPECT_EQ(values(&bucket), (V{0, 1, 2}));
	hlist_add_after(node(2), node(3)); /* 3 goes in after 2, at the end */
	hlist_add_after(node(0), node(4)); /* 4 goes in after 0 */
	EXPECT_EQ(values(&bucket), (V{0, 4, 1, 2, 3}));

	hlist_add_before(node(5), node(0)); /* before the first: new head */
	EXPECT_EQ(values(&bucket), (V{5, 0, 4, 1, 2, 3}));
}

TEST_F(HlistTest, DelRelinksAndPoisons)
{
	hlist_add_head(node(2), &bucket);
	hlist_add_head(node(1), &bucket);
	hlist_add_head(node(0), &bucket);

	hlist_del(node(1));
	EXPECT_EQ(values(&bucket), (V{0, 2}));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(node(1)->next), 0x00100100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(node(1)->back_link), 0x00200200u);

	hlist_del(node(0)); /* the first: the bucket points past it */
	EXPECT_EQ(values(&bucket), (V{2}));
	hlist_del(node(2)); /* the last */
	EXPECT_TRUE(hlist_empty(&bucket));
}

TEST_F(HlistTest, DelInitUnhashesAndLeavesUnhashedNodesAlone)
{
	EXPECT_TRUE(hlist_unhashed(node(0)));
	hlist_del_init(node(0));
	EXPECT_EQ(node(0)->next, nullptr);
	EXPECT_EQ(node(0)->back_link, nullptr);

	/* an unhashed node with a stale next must not be followed */
	hlist_add_head(node(1), &bucket);
	// Running the unlink here would write through a null back_link and alter node 1, so the call
	// must stop at the unhashed check.
	node(3)->next = node(1);
	hlist_del_init(node(3));
	EXPECT_EQ(node(3)->next, node(1));
	EXPECT_EQ(values(&bucket), (V{1}));

	hlist_add_head(node(2), &bucket);
	EXPECT_FALSE(hlist_unhashed(node(2)));
	hlist_del_init(node(2));
	EXPECT_TRUE(hlist_unhashed(node(2)));
	EXPECT_EQ(node(2)->next, nullptr);
	EXPECT_EQ(values(&bucket), (V{1}));
}

TEST_F(HlistTest, FakeNodeCountsAsHashedAndDeletesAlone)
{
	hlist_add_head(node(1), &bucket);
	hlist_add_fake(node(0));
	EXPECT_FALSE(hlist_unhashed(node(0)));
	EXPECT_EQ(node(0)->back_link, &node(0)->next);

	hlist_del_init(node(0));
	EXPECT_TRUE(hlist_unhashed(node(0)));
	EXPECT_EQ(values(&bucket), (V{1}));

	hlist_add_fake(node(0));
	// The fake node's back_link is its own next, so the unlink step stays within the node and the
	// bucket is unaffected.
	hlist_del(node(0));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(node(0)->next), 0x00100100u);
	EXPECT_EQ(values(&bucket), (V{1}));
}

TEST_F(HlistTest, MoveListHandsOverTheWholeBucket)
{
	hlist_add_head(node(1), &bucket);
	hlist_add_head(node(0), &bucket);
	hlist_move_list(&bucket, &other);
	EXPECT_TRUE(hlist_empty(&bucket));
	// The walk expects node 0's back_link to be the address of other.first, which proves it was
	// redirected from the old bucket.
	EXPECT_EQ(values(&other), (V{0, 1}));

	// The null first is copied over, so nodes 0 and 1 drop out of the target without being
	// unlinked and keep their old links.
	hlist_move_list(&bucket, &other); /* an empty bucket empties the target */
	EXPECT_TRUE(hlist_empty(&other));
}

} // namespace

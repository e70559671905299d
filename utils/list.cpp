/*
 * Intrusive lists: a circular doubly linked list with a head node, and a
 * hash-bucket list with a single-pointer head.  Only links are touched; the
 * caller owns the records and whatever lock guards them.
 */
#include "libutils.h"

#include <stddef.h>

namespace {

// The two markers differ, so a bad pointer seen while debugging tells whether next or prev of a
// deleted node was followed.
list_link *poison1() { return static_cast<list_link *>(LIST_POISON1); }
list_link *poison2() { return static_cast<list_link *>(LIST_POISON2); }

/* Fixed write order: the node is fully linked before its predecessor
 * points at it. */
void link_between(list_link *node, list_link *prev, list_link *next)
{
	next->prev = node;
	node->next = next;
	node->prev = prev;
	prev->next = node;
}

// Closes the gap between two nodes without touching what lay between them. Removing the only
// element passes the head as both arguments, which leaves the head pointing at itself, i.e. empty.
void join(list_link *prev, list_link *next)
{
	next->prev = prev;
	prev->next = next;
}

void unlink_entry(list_link *entry) { join(entry->prev, entry->next); }

void splice_between(const list_link *list, list_link *prev, list_link *next)
{
	// The source must not be empty: its first and last would then be its own head, which would be
	// linked in as if it were an element.
	list_link *first = list->next;
	list_link *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

void cut_after_head(list_link *list, list_link *head, list_link *entry)
{
	// Read before entry->next is redirected to the new list below. Cutting 0 1 2 3 at 2 gives list
	// 0 1 2 and leaves 3 on head; cutting at the last element makes new_first the head itself, so
	// head ends up empty.
	list_link *new_first = entry->next;

	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

void hlist_unlink(hlist_link *node)
{
	// back_link holds the address of whichever pointer leads to this node, the bucket's first or
	// the predecessor's next, so removing the first node needs no case of its own.
	hlist_link *next = node->next;
	hlist_link **back_link = node->back_link;

	*back_link = next;
	if (next)
		next->back_link = back_link;
}

} // namespace

extern "C" {

void INIT_LIST_HEAD(list_link *head)
{
	head->next = head;
	head->prev = head;
}

void list_add(list_link *node, list_link *head)
{
	link_between(node, head, head->next);
}

void list_add_tail(list_link *node, list_link *head)
{
	link_between(node, head->prev, head);
}

void list_del(list_link *entry)
{
	unlink_entry(entry);
	entry->next = poison1();
	entry->prev = poison2();
}

void list_replace(list_link *old_node, list_link *new_node)
{
	// The order also covers an old_node that is an empty head: the second write sets
	// old_node->prev to new_node, the third reads that back, and new_node ends up linked to
	// itself.
	new_node->next = old_node->next;
	new_node->next->prev = new_node;
	new_node->prev = old_node->prev;
	new_node->prev->next = new_node;
}

void list_replace_init(list_link *old_node, list_link *new_node)
{
	list_replace(old_node, new_node);
	INIT_LIST_HEAD(old_node);
}

void list_del_init(list_link *entry)
{
	unlink_entry(entry);
	INIT_LIST_HEAD(entry);
}

void list_move(list_link *entry, list_link *head)
{
	// Unlinking comes first so that head's neighbours are current when the entry goes back in,
	// even on the same list.
	unlink_entry(entry);
	list_add(entry, head);
}

void list_move_tail(list_link *entry, list_link *head)
{
	unlink_entry(entry);
	list_add_tail(entry, head);
}

int list_is_last(const list_link *entry, const list_link *head)
{
	return entry->next == head;
}

int list_empty(const list_link *head) { return head->next == head; }

int list_empty_careful(const list_link *head)
{
	const list_link *next = head->next;

	return next == head && next == head->prev;
}

void list_rotate_left(list_link *head)
{
	// On an empty list head->next is the head itself, which must not be moved.
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

int list_is_singular(const list_link *head)
{
	return !list_empty(head) && head->next == head->prev;
}

void list_cut_position(list_link *list, list_link *head, list_link *entry)
{
	if (list_empty(head))
		return;
	// Only a one-element list has its entry checked; with more elements the caller must pass a
	// member of this list or its head. Both early returns leave list as it was.
	if (list_is_singular(head) && head->next != entry && head != entry)
		return;
	if (entry == head)
		INIT_LIST_HEAD(list);
	else
		cut_after_head(list, head, entry);
}

void list_splice(const list_link *list, list_link *head)
{
	if (!list_empty(list))
		splice_between(list, head, head->next);
}

void list_splice_tail(list_link *list, list_link *head)
{
	if (!list_empty(list))
		splice_between(list, head->prev, head);
}

void list_splice_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		splice_between(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

void list_splice_tail_init(list_link *list, list_link *head)
{
	if (!list_empty(list)) {
		splice_between(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

void INIT_HLIST_NODE(hlist_link *node)
{
	node->next = NULL;
	node->back_link = NULL;
}

// Tests back_link because next is also null in the last node of a bucket.
int hlist_unhashed(const hlist_link *node) { return !node->back_link; }

int hlist_empty(const hlist_bucket *head) { return !head->first; }

void hlist_del(hlist_link *node)
{
	hlist_unlink(node);
	node->next = reinterpret_cast<hlist_link *>(LIST_POISON1);
	node->back_link = reinterpret_cast<hlist_link **>(LIST_POISON2);
}

void hlist_del_init(hlist_link *node)
{
	if (!hlist_unhashed(node)) {
		hlist_unlink(node);
		INIT_HLIST_NODE(node);
	}
}

void hlist_add_head(hlist_link *node, hlist_bucket *head)
{
	hlist_link *first = head->first;

	node->next = first;
	if (first)
		first->back_link = &node->next;
	head->first = node;
	node->back_link = &head->first;
}

void hlist_add_before(hlist_link *node, hlist_link *next)
{
	// Taking over next's back_link lets the final write update either the bucket or the
	// predecessor, so this works before the first node too.
	node->back_link = next->back_link;
	node->next = next;
	next->back_link = &node->next;
	*node->back_link = node;
}

/* Here "node" is the one already on a list; "next" goes in after it. */
void hlist_add_after(hlist_link *node, hlist_link *next)
{
	next->next = node->next;
	node->next = next;
	next->back_link = &node->next;
	if (next->next)
		next->next->back_link = &next->next;
}

// Unlinking such a node writes only to its own next. next is not set here, so it must already be
// null.
void hlist_add_fake(hlist_link *node) { node->back_link = &node->next; }

void hlist_move_list(hlist_bucket *old_head, hlist_bucket *new_head)
{
	new_head->first = old_head->first;
	// The first node's back_link still holds the old bucket's address; without this, deleting that
	// node later would write to the old bucket.
	if (new_head->first)
		new_head->first->back_link = &new_head->first;
	old_head->first = NULL;
}

} // extern "C"

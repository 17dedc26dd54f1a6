/*
 * Implements an AVL tree over opaque values, with comparison, copying and deletion left to
 * subclasses. Lookups, Put and Remove all begin with Find, which gives a node and the last
 * comparison, so one descent yields either the match or the insertion point. Put and Remove change
 * the links and then hand the lowest affected node to Rebalance, which climbs the parent links,
 * refreshing heights and rotating where the two sides differ by more than one. Nothing here locks
 * root or count, so threads sharing a tree must take turns.
 */
#include "lib/support/vvartree.h"

#include <new>

#include "lib/support/error.h"
#include "lib/support/msgs/msgdb.h"
#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

VVarTree::~VVarTree() = default;

void VVarTree::Print(const void *value) const
{
    StrBuf text;
    Dump(value, text);
    DebugLog::Printf("%s\n", text.Text());
}

bool VVarTree::MayPut(Error *)
{
    return true;
}

void *VVarTree::Replace(void *old, void *value)
{
    // The copy is made first, so that a failed copy leaves the old value in place.
    void *fresh = Copy(value);
    Delete(old);
    return fresh;
}

// Returns null only for an empty tree, with *cmp left at 0, so callers must test the node as well
// as *cmp. After a miss the sign of *cmp tells on which side of the returned node the key belongs.
VTreeNode *VVarTree::Find(const void *key, int *cmp) const
{
    VTreeNode *n = root;
    VTreeNode *last = nullptr;
    *cmp = 0;
    while (n) {
        last = n;
        *cmp = Compare(key, n->value);
        if (*cmp < 0)
            n = n->left;
        else if (*cmp > 0)
            n = n->right;
        else
            break;
    }
    return last;
}

VTreeNode *VVarTree::FindNode(const void *key) const
{
    int cmp;
    return Find(key, &cmp);
}

void *VVarTree::Get(const void *key) const
{
    int cmp;
    VTreeNode *n = Find(key, &cmp);
    return n && !cmp ? n->value : nullptr;
}

void *VVarTree::Put(void *key, Error *e, int mode)
{
    if (!MayPut(e))
        return nullptr;

    int cmp;
    VTreeNode *at = Find(key, &cmp);

    if (at && !cmp) {
        if (mode == VT_ADD)
            return nullptr;
        // When the caller passes back the very value the tree holds, the default Replace would
        // delete the object behind the caller's pointer, so it is kept.
        if (key != at->value) {
            try {
                at->value = Replace(at->value, key);
            } catch (const std::bad_alloc &) {
                if (e)
                    e->Set(MsgDb::RequestTooLarge);
                return nullptr;
            }
        }
        return at->value;
    }

    if (mode == VT_REPLACE)
        return nullptr;

    VTreeNode *node = new (std::nothrow) VTreeNode;
    if (node) {
        // Copy runs before the node is linked, so running out of memory here leaves the tree and
        // count unchanged.
        try {
            node->value = Copy(key);
        } catch (const std::bad_alloc &) {
            delete node;
            node = nullptr;
        }
    }
    if (!node) {
        if (e)
            e->Set(MsgDb::RequestTooLarge);
        return nullptr;
    }

    node->tree = this;
    node->parent = at;
    if (!at)
        root = node;
    else if (cmp < 0)
        at->left = node;
    else
        at->right = node;
    ++count;
    Rebalance(at);
    return node->value;
}

int VVarTree::Remove(const void *key)
{
    int cmp;
    VTreeNode *n = Find(key, &cmp);
    if (!n || cmp)
        return 0;

    // The lowest node whose subtree changed: rebalancing starts there.
    VTreeNode *start;
    if (n->left && n->right) {
        // The in-order successor takes the removed node's place.
        VTreeNode *s = n->right;
        while (s->left)
            s = s->left;
        if (s == n->right) {
            // It keeps its own right subtree.
            start = s;
        } else {
            // The successor is the leftmost node of the right subtree, so it has no left child and
            // its right child can fill its place.
            start = s->parent;
            start->left = s->right;
            if (s->right)
                s->right->parent = start;
            s->right = n->right;
            n->right->parent = s;
        }
        s->left = n->left;
        n->left->parent = s;
        Relink(n, s);
        // The successor stands for the removed node's subtree as it was, so that
        // the walk up sees whether that subtree's height changed.
        s->height = n->height;
        s->balance = n->balance;
    } else {
        // At most one child exists here; for a leaf the replacement is null. Relink leaves
        // n->parent alone, so the next line can still read it.
        Relink(n, n->left ? n->left : n->right);
        start = n->parent;
    }

    Delete(n->value);
    delete n;
    --count;
    Rebalance(start);
    return 1;
}

VTreeNode *VVarTree::First() const
{
    VTreeNode *n = root;
    while (n && n->left)
        n = n->left;
    return n;
}

VTreeNode *VVarTree::Next(const VTreeNode *node)
{
    if (!node)
        return nullptr;
    if (node->right) {
        VTreeNode *n = node->right;
        while (n->left)
            n = n->left;
        return n;
    }
    // Up until we come from a left child.
    const VTreeNode *n = node;
    VTreeNode *p = n->parent;
    while (p && p->right == n) {
        n = p;
        p = p->parent;
    }
    return p;
}

void VVarTree::Clear()
{
    // Post-order without recursion: descend to a leaf, free it, go back up.
    VTreeNode *n = root;
    while (n) {
        if (n->left) {
            n = n->left;
        } else if (n->right) {
            n = n->right;
        } else {
            VTreeNode *p = n->parent;
            if (p) {
                // Cutting the link to the freed child keeps the loop from descending into it
                // again.
                if (p->left == n)
                    p->left = nullptr;
                else
                    p->right = nullptr;
            }
            Delete(n->value);
            delete n;
            n = p;
        }
    }
    root = nullptr;
    count = 0;
}

void VVarTree::Update(VTreeNode *n)
{
    int hl = n->left ? n->left->height : 0;
    int hr = n->right ? n->right->height : 0;
    n->height = 1 + (hl > hr ? hl : hr);
    n->balance = hl - hr;
}

void VVarTree::Relink(VTreeNode *n, VTreeNode *replacement)
{
    VTreeNode *p = n->parent;
    if (replacement)
        replacement->parent = p;
    if (!p)
        root = replacement;
    else if (p->left == n)
        p->left = replacement;
    else
        p->right = replacement;
}

// n must have a right child. Relink has to run before n->parent is overwritten, because it reads
// the old parent there, and n is updated before r because it is now r's child.
VTreeNode *VVarTree::RotateLeft(VTreeNode *n)
{
    VTreeNode *r = n->right;
    n->right = r->left;
    if (r->left)
        r->left->parent = n;
    Relink(n, r);
    r->left = n;
    n->parent = r;
    Update(n);
    Update(r);
    return r;
}

VTreeNode *VVarTree::RotateRight(VTreeNode *n)
{
    VTreeNode *l = n->left;
    n->left = l->right;
    if (l->right)
        l->right->parent = n;
    Relink(n, l);
    l->right = n;
    n->parent = l;
    Update(n);
    Update(l);
    return l;
}

void VVarTree::Rebalance(VTreeNode *n)
{
    while (n) {
        // The stored height is still the one from before the change below.
        int before = n->height;
        Update(n);
        // If the heavy left child leans right, one rotation would only move the imbalance across,
        // so the child is rotated first. Adding 3, 1, 2 gives node 3 balance 2 and node 1 balance
        // -1: rotating 1 left, then 3 right, puts 2 on top at the former height 2, and the walk
        // stops.
        if (n->balance > 1) {
            if (n->left->balance < 0)
                RotateLeft(n->left);
            n = RotateRight(n);
        } else if (n->balance < -1) {
            if (n->right->balance > 0)
                RotateRight(n->right);
            n = RotateLeft(n);
        }
        // A subtree as high as before changes nothing above it.
        if (n->height == before)
            return;
        n = n->parent;
    }
}

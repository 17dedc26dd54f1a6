// VVarTree: a balanced binary search tree (AVL) over opaque values. Subclasses
// say how values compare, are copied into the tree and are deleted; the tree
// keeps one value per distinct key and keeps every node's subtree heights within
// one of each other, so lookups, insertions and removals are logarithmic.
#pragma once

class Error;
class StrBuf;
class VVarTree;

// One node of a VVarTree, owned by the tree.
class VTreeNode {
public:
    void *Value() const { return value; }
    VTreeNode *Parent() const { return parent; }
    VTreeNode *Left() const { return left; }
    VTreeNode *Right() const { return right; }
    // Height of the left subtree minus height of the right subtree.
    int Balance() const { return balance; }
    // 1 for a leaf, else 1 + the larger child height.
    int Height() const { return height; }
    VVarTree *Tree() const { return tree; }

private:
    friend class VVarTree;

    void *value = nullptr;
    VTreeNode *parent = nullptr;
    VTreeNode *left = nullptr;
    VTreeNode *right = nullptr;
    int balance = 0;
    int height = 1;
    VVarTree *tree = nullptr;
};

class VVarTree {
public:
    // Modes of Put.
    enum PutMode {
        VT_ADD = 0,         // add only: an existing equal value is left alone
        VT_REPLACE = 1,     // replace only: nothing is added
        VT_ADDREPLACE = 2   // add or replace
    };

    VVarTree() = default;
    VVarTree(const VVarTree &) = delete;
    VVarTree &operator=(const VVarTree &) = delete;
    // Frees no node: a subclass, which knows how to delete its values, calls
    // Clear in its own destructor.
    virtual ~VVarTree();

    // Negative, 0 or positive as a sorts before, with or after b.
    virtual int Compare(const void *a, const void *b) const = 0;
    // A new value owned by the tree, made from a key given to Put.
    virtual void *Copy(void *value) = 0;
    // Frees a value owned by the tree.
    virtual void Delete(void *value) = 0;
    // The value's text and a newline through the trace printer.
    virtual void Print(const void *value) const;
    // The value's text, appended to out.
    virtual void Dump(const void *value, StrBuf &out) const = 0;
    // False stops Put (which then returns null); e may say why.
    virtual bool MayPut(Error *e);
    // The value to keep when Put replaces old with value: by default old is
    // deleted and value copied.
    virtual void *Replace(void *old, void *value);

    // The node whose value equals key; else the last node visited (where key
    // would be linked), or null in an empty tree.
    VTreeNode *FindNode(const void *key) const;
    // The value equal to key, or null.
    void *Get(const void *key) const;
    // Stores key (see PutMode) and returns the value in the tree; null when
    // nothing was stored, or when memory ran out (reported in e).
    void *Put(void *key, Error *e, int mode = VT_ADDREPLACE);
    // 1 when a value equal to key was removed and deleted, else 0.
    int Remove(const void *key);

    // In-order walk: First, then Next until null, visits values in ascending
    // order.
    VTreeNode *First() const;
    static VTreeNode *Next(const VTreeNode *node);

    // Deletes every node and value.
    void Clear();

    VTreeNode *Root() const { return root; }
    int Count() const { return count; }

private:
    // FindNode, also giving the comparison of key with the node's value.
    VTreeNode *Find(const void *key, int *cmp) const;
    // Sets the node's height and balance from its children.
    static void Update(VTreeNode *n);
    // Points n's parent (or root) at replacement instead of n.
    void Relink(VTreeNode *n, VTreeNode *replacement);
    // Single rotations; each returns the new top of the subtree.
    VTreeNode *RotateLeft(VTreeNode *n);
    VTreeNode *RotateRight(VTreeNode *n);
    // Walks from n to the root, restoring heights, balances and the AVL
    // property; stops once a subtree's height is what it was.
    void Rebalance(VTreeNode *n);

    VTreeNode *root = nullptr;
    int count = 0;
};

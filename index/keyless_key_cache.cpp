/*
 * Caches keys by RefNr in a red-black tree whose nodes come from one fixed-size memory pool.
 * GetNodeForRef finds a RefNr's node or inserts a red one, then restores the colour rules with
 * recolouring and the two rotations. Each rotation keeps parent links and kcRoot consistent. A
 * node's key is loaded later by the caller. Clear walks the tree without recursion or a stack,
 * freeing every node and its key, and leaves an empty tree ready for reuse.
 */
#include "index/keyless_key_cache.h"

#include "dictionary/keys/key_engine.h"

namespace revurov {

TnxPoolHandle nxCacheNodePool() {
  // Created on first call and then shared by every cache, since all nodes have the same size.
  static const TnxPoolHandle pool = nxGetMemoryPool(sizeof(TnxCacheNode));
  return pool;
}

// Requires a right child r. r takes aNode's place under aNode's parent, or as root, and aNode
// becomes r's left child. r's former left subtree becomes aNode's right, so in-order RefNr order
// is unchanged.
void TnxKeylessBstarTreeIndexKeyCache::RotateLeft(PnxCacheNode aNode) noexcept {
  PnxCacheNode r = aNode->cnRight;
  aNode->cnRight = r->cnLeft;
  if (r->cnLeft) r->cnLeft->cnParent = aNode;
  r->cnParent = aNode->cnParent;
  if (!aNode->cnParent)
    kcRoot = r;
  else if (aNode == aNode->cnParent->cnLeft)
    aNode->cnParent->cnLeft = r;
  else
    aNode->cnParent->cnRight = r;
  r->cnLeft = aNode;
  aNode->cnParent = r;
}

// Mirror of RotateLeft: requires a left child, which rises while aNode becomes its right child.
void TnxKeylessBstarTreeIndexKeyCache::RotateRight(PnxCacheNode aNode) noexcept {
  PnxCacheNode l = aNode->cnLeft;
  aNode->cnLeft = l->cnRight;
  if (l->cnRight) l->cnRight->cnParent = aNode;
  l->cnParent = aNode->cnParent;
  if (!aNode->cnParent)
    kcRoot = l;
  else if (aNode == aNode->cnParent->cnRight)
    aNode->cnParent->cnRight = l;
  else
    aNode->cnParent->cnLeft = l;
  l->cnRight = aNode;
  aNode->cnParent = l;
}

// Ordinary binary search by RefNr. An existing RefNr is returned, never duplicated. With
// aDontCreate a missing RefNr gives null and the tree is untouched.
PnxCacheNode TnxKeylessBstarTreeIndexKeyCache::GetNodeForRef(TnxRefNr aRefNr, bool aDontCreate) {
  PnxCacheNode parent = nullptr;
  for (PnxCacheNode n = kcRoot; n;) {
    if (aRefNr == n->cnKeyRef) return n;
    parent = n;
    n = aRefNr < n->cnKeyRef ? n->cnLeft : n->cnRight;
  }
  if (aDontCreate) return nullptr;
  auto* node = static_cast<PnxCacheNode>(TnxMemoryPool::Alloc(nxCacheNodePool()));
  *node = TnxCacheNode{aRefNr, 0, nullptr, parent, nullptr, nullptr, false};
  // The new node hangs on the side of the last node visited that the search would have taken next.
  if (!parent)
    kcRoot = node;
  else if (aRefNr < parent->cnKeyRef)
    parent->cnLeft = node;
  else
    parent->cnRight = node;
  PnxCacheNode x = node;
  // Runs only while x and its parent are both red. A red uncle means recolouring and moving two
  // levels up. A black or missing uncle means at most two rotations, after which the loop ends
  // because x's parent is black.
  while (x != kcRoot && !x->cnParent->cnIsBlack) {
    PnxCacheNode p = x->cnParent;
    PnxCacheNode g = p->cnParent;  // a red parent is never the root
    const bool parentIsLeft = p == g->cnLeft;
    PnxCacheNode uncle = parentIsLeft ? g->cnRight : g->cnLeft;
    if (uncle && !uncle->cnIsBlack) {
      p->cnIsBlack = true;
      uncle->cnIsBlack = true;
      g->cnIsBlack = false;
      x = g;
      continue;
    }
    if (parentIsLeft) {
      // An inner grandchild is first rotated to the outside, so the one rotation at g below
      // finishes the case.
      if (x == p->cnRight) {
        x = p;
        RotateLeft(x);
      }
      x->cnParent->cnIsBlack = true;
      g->cnIsBlack = false;
      RotateRight(g);
    } else {
      if (x == p->cnLeft) {
        x = p;
        RotateRight(x);
      }
      x->cnParent->cnIsBlack = true;
      g->cnIsBlack = false;
      RotateLeft(g);
    }
  }
  // The root is always black, which also covers a recoloured grandparent that was the root.
  kcRoot->cnIsBlack = true;
  return node;
}

void TnxKeylessBstarTreeIndexKeyCache::Clear() noexcept {
  // Post-order without a stack: descend, free a leaf, unlink it from its
  // parent and go on from the parent.
  PnxCacheNode n = kcRoot;
  while (n) {
    if (n->cnLeft) {
      n = n->cnLeft;
      continue;
    }
    if (n->cnRight) {
      n = n->cnRight;
      continue;
    }
    PnxCacheNode parent = n->cnParent;
    // Unlinking lets the parent later look like a leaf on that side, which is what makes the walk
    // terminate without a stack.
    if (parent) (parent->cnLeft == n ? parent->cnLeft : parent->cnRight) = nullptr;
    // Without a key engine the node is freed but its key is not.
    if (kcKeyEngine) kcKeyEngine->FreeKey(n->cnKey);
    try {
      TnxMemoryPool::DisposeDirect(nxCacheNodePool(), n);
    } catch (...) {
      // The pool refuses only a block it never gave out.
    }
    // The root's null parent ends the loop. For a root R with one left child A, A is freed first,
    // then R becomes a leaf and is freed.
    n = parent;
  }
  kcRoot = nullptr;
}

}  // namespace revurov

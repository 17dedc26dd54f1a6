// The comparison of two sequences: divide and conquer over the middle snake of
// each box (Myers' linear-space search on token hashes), with a cost bound that
// keeps very different inputs near linear, exact verification of every common
// run, and sliding of each difference as far down as equal tokens allow.
#include "lib/diff/diffanalysis.h"

#include <algorithm>

#include "lib/diff/sequence.h"
#include "lib/support/tunables.h"

int DiffAnalysis::MaxCost(int countA, int countB, int fast)
{
    const int64_t avg = (static_cast<int64_t>(countA) + countB) / 2;
    const int64_t budget = !fast && avg < Tunables::Get(TUNE_DIFF_STHRESH) ? Tunables::Get(TUNE_DIFF_SLIMIT2)
                                                                           : Tunables::Get(TUNE_DIFF_SLIMIT1);
    int64_t cost = budget / (avg > 0 ? avg : 1);
    cost = std::min(cost, avg);
    cost = std::max<int64_t>(cost, 42);
    return static_cast<int>(cost);
}

DiffAnalysis::DiffAnalysis(Sequence *a, Sequence *b, int fast)
    : from(a), to(b), maxCost(MaxCost(a->Count(), b->Count(), fast))
{
    const int nA = from->Count();
    const int nB = to->Count();
    if (nA > 0 && nB > 0) {
        // Diagonals -maxCost - 1 to maxCost + 1: a search step reads the
        // diagonals on either side of the ones it extends.
        const size_t size = 2 * static_cast<size_t>(maxCost) + 3;
        forward = new int[size];
        backward = new int[size];
        Compare(0, 0, nA, nB);
        delete[] forward;
        delete[] backward;
        forward = backward = nullptr;
    }
    AddSentinels();
    Slide();
}

DiffAnalysis::~DiffAnalysis()
{
    while (head) {
        Snake *next = head->next;
        delete head;
        head = next;
    }
}

bool DiffAnalysis::Same(int i, int j) const
{
    return from->Hash(i) == to->Hash(j);
}

Snake *DiffAnalysis::Append(int x0, int x1, int y0, int y1)
{
    Snake *s = new Snake{nullptr, x0, x1, y0, y1};
    if (tail)
        tail->next = s;
    else
        head = s;
    tail = s;
    return s;
}

void DiffAnalysis::Compare(int a, int b, int c, int d)
{
    while (a < c && b < d) {
        Snake mid{};
        FindMiddleSnake(a, b, c, d, mid);
        // The part before the snake is a smaller box unless the search found
        // nothing to split at (an empty snake at the far corner).
        if (a < mid.x0 && b < mid.y0 && (mid.x0 - a) + (mid.y0 - b) < (c - a) + (d - b))
            Compare(a, b, mid.x0, mid.y0);
        Record(mid.x0, mid.y0, mid.x1);
        if (mid.x1 == a && mid.y1 == b)
            break;  // no progress is possible in this box
        a = mid.x1;
        b = mid.y1;
    }
}

void DiffAnalysis::Record(int x0, int y0, int x1)
{
    // Hashes only suggest equality; each pair is compared exactly and a pair
    // that differs (a hash collision) splits the run.
    int runStart = x0;
    int j = y0;
    for (int i = x0; i < x1; ++i, ++j) {
        if (from->Equal(i, to, j))
            continue;
        if (i > runStart)
            Append(runStart, i, y0 + (runStart - x0), j);
        runStart = i + 1;
    }
    if (x1 > runStart)
        Append(runStart, x1, y0 + (runStart - x0), j);
}

void DiffAnalysis::FindMiddleSnake(int a, int b, int c, int d, Snake &mid)
{
    // A common prefix or suffix is the snake at once.
    int x = a;
    int y = b;
    while (x < c && y < d && Same(x, y))
        ++x, ++y;
    if (x > a) {
        mid = Snake{nullptr, a, x, b, y};
        return;
    }
    x = c;
    y = d;
    while (x > a && y > b && Same(x - 1, y - 1))
        --x, --y;
    if (x < c) {
        mid = Snake{nullptr, x, c, y, d};
        return;
    }

    // Coordinates relative to (a, b); diagonal k holds the points with
    // x - y = k. The forward search starts on diagonal 0, the backward one on
    // delta; both stay within the diagonals of the box, -rows to columns.
    const int columns = c - a;
    const int rows = d - b;
    const int delta = columns - rows;
    const bool odd = (delta & 1) != 0;
    const int origin = maxCost + 1;
    auto fwd = [&](int k) -> int & { return forward[k + origin]; };
    auto bwd = [&](int k) -> int & { return backward[k - delta + origin]; };
    auto same = [&](int rx, int ry) { return Same(a + rx, b + ry); };

    int fmin = 0, fmax = 0, bmin = delta, bmax = delta;
    fwd(0) = 0;
    bwd(delta) = columns;
    for (int cost = 1; cost <= maxCost; ++cost) {
        if (fmin > -rows)
            fwd(--fmin - 1) = -1;
        else
            ++fmin;
        if (fmax < columns)
            fwd(++fmax + 1) = -1;
        else
            --fmax;
        for (int k = fmax; k >= fmin; k -= 2) {
            const int low = fwd(k - 1);
            const int high = fwd(k + 1);
            const int x0 = low < high ? high : low + 1;
            int rx = x0;
            int ry = x0 - k;
            if (rx <= columns && ry <= rows && ry >= 0) {
                while (rx < columns && ry < rows && same(rx, ry))
                    ++rx, ++ry;
            }
            fwd(k) = rx;
            if (odd && bmin <= k && k <= bmax && bwd(k) <= rx) {
                mid = Snake{nullptr, a + x0, a + rx, b + x0 - k, b + ry};
                return;
            }
        }

        if (bmin > -rows)
            bwd(--bmin - 1) = columns + 1;
        else
            ++bmin;
        if (bmax < columns)
            bwd(++bmax + 1) = columns + 1;
        else
            --bmax;
        for (int k = bmax; k >= bmin; k -= 2) {
            const int low = bwd(k - 1);
            const int high = bwd(k + 1);
            const int x0 = low < high ? low : high - 1;
            int rx = x0;
            int ry = x0 - k;
            if (rx >= 0 && ry >= 0 && ry <= rows) {
                while (rx > 0 && ry > 0 && same(rx - 1, ry - 1))
                    --rx, --ry;
            }
            bwd(k) = rx;
            if (!odd && fmin <= k && k <= fmax && rx <= fwd(k)) {
                mid = Snake{nullptr, a + rx, a + x0, b + ry, b + x0 - k};
                return;
            }
        }
    }

    // Too costly: split through the middle of the box, along whatever run of
    // equal tokens passes there (possibly none).
    int x0 = a + columns / 2;
    int y0 = b + rows / 2;
    while (x0 > a && y0 > b && Same(x0 - 1, y0 - 1))
        --x0, --y0;
    int x1 = a + columns / 2;
    int y1 = b + rows / 2;
    while (x1 < c && y1 < d && Same(x1, y1))
        ++x1, ++y1;
    mid = Snake{nullptr, x0, x1, y0, y1};
}

void DiffAnalysis::AddSentinels()
{
    const int nA = from->Count();
    const int nB = to->Count();
    if (!head || head->x0 != 0 || head->y0 != 0) {
        Snake *first = new Snake{head, 0, 0, 0, 0};
        if (!head)
            tail = first;
        head = first;
    }
    if (tail->x1 != nA || tail->y1 != nB)
        Append(nA, nA, nB, nB);
}

void DiffAnalysis::Slide()
{
    const int nA = from->Count();
    const int nB = to->Count();
    for (Snake *s = head; s && s->next; s = s->next) {
        Snake *t = s->next;
        while (s->x1 < nA && s->y1 < nB && from->Equal(s->x1, to, s->y1)) {
            ++s->x1;
            ++s->y1;
            if (s->x1 > t->x0 || s->y1 > t->y0) {
                ++t->x0;
                ++t->y0;
            }
            if (t->x0 < t->x1)
                continue;
            // t is used up. The last snake stays as the end marker unless s
            // now ends where it stands (nothing would lie between them).
            if (t->next) {
                s->next = t->next;
                delete t;
                t = s->next;
            } else if (s->x1 == t->x0 && s->y1 == t->y0) {
                s->next = nullptr;
                tail = s;
                delete t;
                return;
            }
        }
    }
}

// DiffAnalysis: compares two sequences and keeps the list of their common runs
// ("snakes"), from which every diff output is written.
//
// The list always starts at (0, 0) and its last snake ends at (count(A),
// count(B)); empty snakes stand in at either end where needed. Between two
// consecutive snakes S and T lie the differences: A[S.x1, T.x0) left only in
// the first sequence, B[S.y1, T.y0) only in the second.
//
//   DiffAnalysis diff(&a, &b, 0);
//   for (Snake *s = diff.GetSnake(); s->next; s = s->next) ...
#pragma once

class Sequence;

// A common run: A[x0, x1) equals B[y0, y1).
struct Snake {
    Snake *next;
    int x0;
    int x1;
    int y0;
    int y1;
};

class DiffAnalysis {
public:
    // Compares a with b. The search stops deepening at a cost bound that
    // depends on the sizes and on the tunables diff.slimit1, diff.slimit2 and
    // diff.sthresh (fast: always the smaller budget); beyond it the result is
    // a correct but longer diff.
    DiffAnalysis(Sequence *a, Sequence *b, int fast);
    ~DiffAnalysis();
    DiffAnalysis(const DiffAnalysis &) = delete;
    DiffAnalysis &operator=(const DiffAnalysis &) = delete;

    Snake *GetSnake() const { return head; }
    int GetMaxCost() const { return maxCost; }

    // The cost bound for sequences of these sizes.
    static int MaxCost(int countA, int countB, int fast);

private:
    void Compare(int a, int b, int c, int d);
    // The middle snake of the box A[a, c) x B[b, d), into mid.
    void FindMiddleSnake(int a, int b, int c, int d, Snake &mid);
    // Appends the verified common runs of A[x0, x1) = B[y0, ...).
    void Record(int x0, int y0, int x1);
    Snake *Append(int x0, int x1, int y0, int y1);
    void AddSentinels();
    void Slide();

    bool Same(int i, int j) const;

    Sequence *from;
    Sequence *to;
    int maxCost;
    int *forward = nullptr;   // furthest reaches by diagonal, forward search
    int *backward = nullptr;  // the same for the backward search
    Snake *head = nullptr;
    Snake *tail = nullptr;
};

NAME mip_feasible_called_infeasible
ROWS
 N obj
 N c0
 L c1
 N c2
 L c3
 L c4
COLUMNS
 x0 obj -3.375
 x0 c0 -2
 x0 c2 -8
 x0 c3 3
 M1 'MARKER' 'INTORG'
 x1 obj 3
 x1 c0 -1
 x1 c1 3
 x1 c3 -4
 x1 c4 5
 x2 obj 1
 x2 c0 3.25
 x2 c2 -3.625
 x2 c3 -4
 M3 'MARKER' 'INTEND'
 x3 c0 4.375
 x3 c3 -0.125
 x3 c4 1
 M4 'MARKER' 'INTORG'
 x4 obj 0.5
 x4 c0 4.375
 x4 c1 -0.25
 x4 c3 1
 M5 'MARKER' 'INTEND'
 x5 c0 -7
 x5 c1 1.625
 x5 c4 -6
 x6 c0 0.625
 x6 c1 4.75
 x6 c3 -7
 x7 c0 2.75
 x7 c2 6
 x7 c3 -3
 x7 c4 -5
 M8 'MARKER' 'INTORG'
 x8 obj -4.75
 x8 c0 -2
 x8 c2 3
 x9 c0 -1.75
 x9 c3 -4.5
 MEND 'MARKER' 'INTEND'
RHS
 RHS obj 21
 RHS c1 45
 RHS c3 -18
 RHS c4 91
RANGES
 RNG c4 4
BOUNDS
 LO BND x0 7
 LI BND x1 0
 UI BND x1 4
 LI BND x2 0
 UI BND x2 6
 LO BND x3 3
 UP BND x3 8
 LI BND x4 8
 UI BND x4 10
 LO BND x5 -8
 UP BND x5 -2
 LO BND x6 4
 LO BND x7 -10
 UP BND x7 1
 LI BND x8 0
 UI BND x8 17
 LI BND x9 -6
 UI BND x9 6
ENDATA

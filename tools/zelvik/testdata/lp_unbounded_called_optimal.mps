NAME lp_unbounded_called_optimal
ROWS
 N obj
 G c0
 G c1
 N c2
 L c3
COLUMNS
 x0 obj -3.75
 x0 c1 -3.125
 x0 c2 2
 x0 c3 -1.375
 x1 obj 9
 x1 c0 2
 x1 c1 -3
 x1 c3 3.875
 x2 obj -6
 x2 c0 -1
 x2 c1 7
 x2 c2 3
 x2 c3 -1
 x3 obj 1.75
 x3 c0 4.875
 x3 c1 -8
 x4 obj -2
 x4 c0 -9
 x4 c1 -2
 x4 c3 -1
 x5 obj -3
 x5 c0 -1.625
 x5 c1 -7
RHS
 RHS obj -45
 RHS c0 68.75
 RHS c1 3
 RHS c3 32
RANGES
 RNG c0 10
BOUNDS
 FX BND x0 0
 MI BND x1
 UP BND x1 6
 FX BND x2 3
 FR BND x4
 FX BND x5 2
ENDATA

Minimize
 obj: - 4 x0 + 6 x2 + 2 x1 + 19
Subject To
 c0_lo: - 9 x1 + 2.375 x0 - 3.5 x2 >= 30.875
 c0_hi: - 9 x1 + 2.375 x0 - 3.5 x2 <= 32.875
 c1_lo: - 4.5 x2 + 3.25 x1 - 0.5 x0 >= -36.75
 c1_hi: - 4.5 x2 + 3.25 x1 - 0.5 x0 <= -31.75
Bounds
 -inf <= x0 <= 9
 x1 = -3
 0 <= x2 <= 6
General
 x0
 x2
End

Minimize
 obj: - 1.125 x1
Subject To
 c0: 4 x6 - 1.375 x3 + 3.25 x0 + 4 x5 + 2.25 x1 + 3.25 x8 - 4.375 x7 = 33.5
 c1: - 3 x2 + 3.125 x4 - 3 x1 - 8 x8 >= 11
Bounds
 3 <= x0 <= 11
 x1 = -1
 0 <= x2 <= 1
 -2 <= x3 <= 9
 5 <= x4 <= +inf
 -inf <= x5 <= 4
 -inf <= x6 <= 8
 -inf <= x7 <= 0
 0 <= x8 <= +inf
General
 x0
 x1
 x2
 x3
 x5
 x6
End

Minimize
 obj: - 7 x6
Subject To
 c1: 1.625 x0 = -16
Bounds
 -inf <= x0 <= 10
 0 <= x1 <= 17
 3 <= x2 <= 10
 -inf <= x3 <= 1
 x4 free
 x5 free
 9 <= x6 <= +inf
General
 x0
 x1
 x2
 x3
End

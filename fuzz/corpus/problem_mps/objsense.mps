NAME          TINY
OBJSENSE
    MAX
ROWS
 N  obj
 L  c1
COLUMNS
    x  obj  1  c1  1
    y  obj  1  c1  2
RHS
    rhs  c1  4
BOUNDS
 UP bnd  x  3
ENDATA

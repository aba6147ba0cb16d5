NAME          FEATURES
ROWS
 N  COST
 N  FREE ROW
 E  EQ UP
 E  EQ DOWN
 L  LESS
 G  MORE
COLUMNS
    A         COST      1.             EQ UP     1.
    A         FREE ROW  9.             LESS      1.
    MARKER    'MARKER'                 'INTORG'
    I         COST      2.             EQ DOWN   1.
    MARKER    'MARKER'                 'INTEND'
    B         MORE      1.             LESS      2.
    C         MORE      1.
RHS
              EQ UP     5.             EQ DOWN   5.
              COST      -7.
RANGES
    RNG       EQ UP     2.             EQ DOWN   -2.
BOUNDS
 UP BND       A         -4.
 MI BND       B
 FR BND       C
 BV BND       I
 UP BND       B         1e30
ENDATA

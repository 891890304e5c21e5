// A variable in external data: it could only lie in the receive ring.
__xdata unsigned char strayVariable;

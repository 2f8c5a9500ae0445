/* The runtime launcher of the benchmark: does nothing, so that what is timed
 * is the start-up in front of it. */
int main(void)
{
    return 0;
}

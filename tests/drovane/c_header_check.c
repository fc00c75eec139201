/* Compiled as C: the public header must be usable from C, and its functions callable. */
#include <drovane.h>
#include <string.h>

int drovane_c_round_trip(const char* channel);

int drovane_c_round_trip(const char* channel) {
    static const uint8_t message[] = {'h', 'i', 0, '!'};
    size_t len = 99;
    uint8_t* got;
    if (drovane_send(channel, message, sizeof message) != 0) return 1;
    got = drovane_recv_nb(channel, &len);
    if (got == NULL || len != sizeof message || memcmp(got, message, len) != 0) return 2;
    return drovane_free(got, len) == 0 ? 0 : 3;
}

/* The public header compiles as C, and its functions have the types a C host expects. */
#include <quilm_core.h>

int32_t (*const check_start)(const char*, uint8_t) = quilmc_start;
int32_t (*const check_send)(const uint8_t*, size_t) = quilmc_send;
const uint8_t* (*const check_recv)(uint8_t, const char*, size_t*) = quilmc_recv;
const uint8_t* (*const check_recv_event)(uint8_t, size_t*) = quilmc_recv_event;
int32_t (*const check_free)(const uint8_t*, size_t) = quilmc_free;
char* (*const check_lasterr)(void) = quilmc_lasterr;
int32_t (*const check_free_err)(char*) = quilmc_free_err;
int32_t (*const check_drovane_send)(const char*, const uint8_t*, size_t) = drovane_send;

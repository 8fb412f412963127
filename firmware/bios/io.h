/* Port I/O, CPU helpers and the freestanding string functions the BIOS uses. */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline void outb(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outw(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static inline void outl(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint16_t inw(uint16_t port)
{
    uint16_t v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
/* Reads count bytes from a port into memory (string input, what large transfers use). */
static inline void insb(uint16_t port, void *dst, uint32_t count)
{
    __asm__ volatile("rep insb" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}

__attribute__((noreturn)) static inline void cpu_halt_forever(void)
{
    for (;;)
        __asm__ volatile("cli; hlt");
}

/* Direct access to guest-physical memory (POST and the services run flat). */
#define PHYS8(a) (*(volatile uint8_t *)(uintptr_t)(a))
#define PHYS16(a) (*(volatile uint16_t *)(uintptr_t)(a))
#define PHYS32(a) (*(volatile uint32_t *)(uintptr_t)(a))

/* util.c */
void *memset(void *s, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
/* The byte that makes the sum of len bytes zero. */
uint8_t checksum8(const void *p, size_t len);

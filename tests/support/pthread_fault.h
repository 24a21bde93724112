// Fault injection into pthread_once, pthread_key_create and pthread_setspecific, by interposing
// them in the test program, with counts of their calls. Compile pthread_fault.cpp into the test
// executable itself, so that its definitions take precedence over the C library's for every shared
// library of the process.
#pragma once

#include <pthread.h>

// The (skip + 1)-th next call of pthread_once, from any thread, returns error without running its
// routine.
void pthread_fault_once(int error, unsigned skip = 0);

// The (skip + 1)-th next call of pthread_key_create returns error without creating a key.
void pthread_fault_key_create(int error, unsigned skip = 0);

// The (skip + 1)-th next call of pthread_setspecific returns error without storing the value.
void pthread_fault_setspecific(int error, unsigned skip = 0);

// Calls so far, by anyone in the process.
unsigned long pthread_once_calls();
unsigned long pthread_key_create_calls();

// The key made by the latest successful pthread_key_create, and the destructor it was given.
pthread_key_t pthread_fault_last_key();
void (*pthread_fault_last_destructor())(void *);

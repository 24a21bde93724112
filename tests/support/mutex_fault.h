// Fault injection into pthread_mutex_lock and pthread_mutex_unlock, by interposing both in the test
// program. Compile mutex_fault.cpp into the test executable itself, so that its definitions take
// precedence over the C library's for every shared library of the process.
#pragma once

// The (skip + 1)-th next call of pthread_mutex_lock, from any thread, returns error without locking.
void mutex_fault_lock(int error, unsigned skip = 0);

// The (skip + 1)-th next call of pthread_mutex_unlock returns error without unlocking.
void mutex_fault_unlock(int error, unsigned skip = 0);

// Calls of pthread_mutex_lock and pthread_mutex_unlock so far, by anyone in the process.
unsigned long mutex_lock_calls();
unsigned long mutex_unlock_calls();

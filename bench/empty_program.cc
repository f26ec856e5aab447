// SPDX-License-Identifier: Apache-2.0
// The start-up reference of bench/run.sh: a C++ program that does nothing,
// linked as the tool is.

int main() { return 0; }

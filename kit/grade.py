#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Grades an answer sheet against the key (placeholder until the grader is written)."""

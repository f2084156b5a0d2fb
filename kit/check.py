#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the kit (placeholder until the checker is written)."""

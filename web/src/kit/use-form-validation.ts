import { useCallback, useState } from "react";

export type Validator = (value: string) => string | undefined;

export interface ValidatedField {
  name: string;
  value: string;
  validators: Validator[];
}

/** First message of each field, fields in list order; an empty map means valid. */
export function validateFields(fields: readonly ValidatedField[]): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const field of fields) {
    for (const validator of field.validators) {
      const message = validator(field.value);
      if (message !== undefined) {
        errors[field.name] = message;
        break;
      }
    }
  }
  return errors;
}

export function useFormValidation(fields: readonly ValidatedField[]) {
  const [errors, setErrors] = useState<Record<string, string>>({});
  const validate = useCallback(() => {
    const found = validateFields(fields);
    setErrors(found);
    return Object.keys(found).length === 0;
  }, [fields]);
  const resetValidation = useCallback(() => setErrors({}), []);
  return { errors, validate, resetValidation };
}

export const required =
  (label: string): Validator =>
  (value) =>
    value.trim() === "" ? `${label} is required` : undefined;

export const requiredWhen =
  (label: string, ticked: boolean): Validator =>
  (value) =>
    ticked && value.trim() === "" ? `${label} is required` : undefined;

export const maxLength =
  (label: string, limit: number): Validator =>
  (value) =>
    value.length > limit ? `${label} must be ${limit} characters or fewer` : undefined;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const emailFormat =
  (label: string): Validator =>
  (value) =>
    value !== "" && !EMAIL.test(value) ? `${label} must be a valid email address` : undefined;
